// The state store: the agent's only persistent memory, one JSON document in
// STATE_FILE. Every operation reads the file afresh and, when it changes
// anything, writes the whole document back durably. Within the process every
// operation holds one re-entrant lock; read-modify-write operations also
// hold an inter-process lock, so that other processes of the agent sharing
// the file never lose each other's changes.
//
// Reading never fails (a missing or damaged file reads as the defaults);
// writing throws std::filesystem::filesystem_error to the caller, leaving
// STATE_FILE as it was. Documents returned are fresh copies owned by the
// caller.
//
// Locks. LOCK is held by every operation for its whole duration. Every
// operation that writes (save, update, modify, initialize_if_needed,
// mark_registered, set_watermark, bump_stats, and reset_for_uninstall when
// there is a file to delete) also holds an exclusive lock on "state.lock"
// in USER_DATA_DIR from its read through its write; a thread that re-enters
// the store while holding it does not take it again. The lock file stays in place.
// load and get_watermark take only LOCK and create nothing: reading a
// missing file creates neither the data directory nor any file.
//
// A valid document of an unexpected shape:
// - a top level that is not an object reads as the defaults;
// - load returns any other member as the file holds it, also when
//   data_sharing, stats or browser_watermarks is not an object;
// - an operation that changes something inside data_sharing, stats or
//   browser_watermarks first replaces such a member by its default object;
// - get_watermark yields nothing when browser_watermarks is not an object or
//   the value under the key is not text;
// - bump_stats takes the stored count as a whole number: an integer as it
//   is, a float truncated toward zero, anything else as 0; values beyond the
//   64-bit range, and the sum, saturate at its ends.
// The next write thus always produces a well-formed document.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "json_text.h"

namespace zolvane::storage {

// The store's re-entrant lock. A thread may hold it around several
// operations to make them one step for the other threads of the process.
extern std::recursive_mutex LOCK;

Json load();
// Writes `state` whole. Besides filesystem_error, throws std::invalid_argument
// (file untouched) for a document with no JSON text (see to_state_text).
void save(const Json& state);
// `fields`: an object whose members replace the top-level members of the
// same key whole (std::invalid_argument for anything else). Returns the new
// document.
Json update(const Json& fields);
// Reads the document, lets `change` alter it and writes it back, as one step
// for the other threads and processes. Returns the new document. What
// `change` throws passes on and nothing is written.
Json modify(const std::function<void(Json& state)>& change);
Json initialize_if_needed();
// Records a completed registration. `user_data` is stored without its
// top-level "password"; its "data_sharing", when a non-empty object, is laid
// over the stored choices. The caller's object is not changed.
void mark_registered(const std::string& uid, const Json& user_data);
std::optional<std::string> get_watermark(const std::string& profile_key);
void set_watermark(const std::string& profile_key, const std::string& iso_ts);
void bump_stats(std::int64_t urls_uploaded, const std::optional<std::string>& error = std::nullopt);
// Deletes STATE_FILE; a missing file is no error, a failure to delete throws.
void reset_for_uninstall();
std::filesystem::path state_path();

// State timestamps: UTC, microseconds left out when zero, "+00:00".
std::string format_state_timestamp(std::chrono::system_clock::time_point t);
std::string state_timestamp_now();

}  // namespace zolvane::storage
