# Writes OUT: a C++ source defining the entrance tablet's files (ingressi::kiosk::File) from the
# files in DIR and the QR reader JSQR (jsQR's built file from web/node_modules, the version the
# lock file pins), byte for byte. Run at build time by the qv_ingressi target:
#   cmake -DDIR=<src/ingressi/kiosk> -DJSQR=<jsQR.js> -DOUT=<file.cpp> -P embed-kiosk.cmake
# "%" stands for "; " in the content types (a semicolon would split the list).
set(files
  "INDEX|/|index.html|text/html%charset=utf-8"
  "SW|/sw.js|sw.js|text/javascript%charset=utf-8"
  "KIOSK_JS|/kiosk.js|kiosk.js|text/javascript%charset=utf-8"
  "KIOSK_CSS|/kiosk.css|kiosk.css|text/css%charset=utf-8"
  "JSQR|/jsqr.js|${JSQR}|text/javascript%charset=utf-8"
  "MANIFEST|/manifest.webmanifest|manifest.webmanifest|application/manifest+json"
  "ICONA_192|/icon-192.png|icon-192.png|image/png"
  "ICONA_512|/icon-512.png|icon-512.png|image/png")

set(text "// Generated from src/ingressi/kiosk by cmake/embed-kiosk.cmake: do not edit.\n")
string(APPEND text "#include \"ingressi/kiosk/statici.hpp\"\n\nnamespace ingressi::kiosk {\n\nnamespace {\n")
set(defs "")
foreach(entry ${files})
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 route)
  list(GET parts 2 file)
  list(GET parts 3 type)
  string(REPLACE "%" "; " type "${type}")
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${DIR}/${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
  string(APPEND text "constexpr char D_${name}[${size}] = {\n${bytes}};\n")
  string(APPEND defs "const File ${name}{\"${route}\", {D_${name}, ${size}}, \"${type}\"};\n")
endforeach()
string(APPEND text "}  // namespace\n\n${defs}\n}  // namespace ingressi::kiosk\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
