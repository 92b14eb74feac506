#pragma once
// The one failure of the document store, the database opening and every SQLite statement of the
// core. SQLite failures become a StoreError by their primary result code; the command layer and
// the CRM take its code and message unchanged.

#include <cstdint>
#include <string>

struct sqlite3;

namespace store {

struct StoreError {
    enum class Kind {
        Io,
        Corrupt,
        Locked,
        UnknownStore,
        UnknownIndex,
        MissingKey,
        Constraint,
        SchemaTooNew,
        IdsExhausted
    };

    Kind kind = Kind::Io;
    std::string text;        // Io/Corrupt text, store name, index name or key path
    std::int64_t found = 0;  // SchemaTooNew
    std::int64_t known = 0;  // SchemaTooNew

    static StoreError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static StoreError corrupt(std::string t) { return {Kind::Corrupt, std::move(t)}; }
    static StoreError locked() { return {Kind::Locked, {}}; }
    static StoreError unknown_store(std::string name) {
        return {Kind::UnknownStore, std::move(name)};
    }
    static StoreError unknown_index(std::string name) {
        return {Kind::UnknownIndex, std::move(name)};
    }
    static StoreError missing_key(std::string key_path) {
        return {Kind::MissingKey, std::move(key_path)};
    }
    static StoreError constraint() { return {Kind::Constraint, {}}; }
    static StoreError schema_too_new(std::int64_t found, std::int64_t known) {
        return {Kind::SchemaTooNew, {}, found, known};
    }
    // A store whose keys the database assigns (`imports`) has given its last one: SQLite answers
    // the next insert "database or disk is full", which is no fault of the disk. `text`: the store.
    static StoreError ids_exhausted(std::string store) {
        return {Kind::IdsExhausted, std::move(store)};
    }

    // An SQLite result code (extended or primary) with SQLite's text for the failing call.
    static StoreError from_sqlite(int rc, std::string text);
    // The last failure on a connection.
    static StoreError from_sqlite(sqlite3* db, int rc);

    // Whether SQLite ran out of memory (an Io failure with SQLite's own text for it).
    bool memoria_esaurita() const;

    // "db/io", "db/corrupt", ... stable identifiers.
    const char* code() const;
    // The Italian sentence with the payload put in.
    std::string message() const;

    bool operator==(const StoreError&) const = default;
};

}  // namespace store
