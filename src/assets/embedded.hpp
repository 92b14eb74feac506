#pragma once
// The asset table packed from web/dist at build time.
//
// embedded_asset_table() is defined by the source that tools/asset-pack generates; executables
// get it by linking the CMake target `qv_asset_table` (an object library) next to qv_assets.
// Building the table only indexes the static data (no decompression, no copy of the files).

#include "assets/asset_table.hpp"
#include "assets/shell_config.hpp"

namespace assets {

AssetTable embedded_asset_table();

// The whole configuration around the embedded table: what start-up hands to the shell.
inline ShellConfig generated_shell_config() {
    return make_shell_config(embedded_asset_table());
}

}  // namespace assets
