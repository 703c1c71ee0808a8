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
// The store is the one owner of the document's layout: the rest of the
// agent asks through the typed operations below (registration, uid, the
// counters, the status report's members, each profile's watermark with its
// cursor, the record of an upload) and never spells a member's key.
//
// Locks. LOCK is held by every operation for its whole duration. Every
// operation that writes (save, update, modify, initialize_if_needed,
// mark_registered, set_watermark, bump_stats, set_marks, record_upload, and
// reset_for_uninstall when there is a file to delete) also holds an
// exclusive lock on "state.lock" in USER_DATA_DIR from its read through its
// write; a thread that re-enters the store while holding it does not take it
// again. The lock file stays in place. The operations that only read take
// only LOCK and create nothing: reading a missing file creates neither the
// data directory nor any file.
//
// A valid document of an unexpected shape:
// - a top level that is not an object reads as the defaults;
// - load returns any other member as the file holds it, also when
//   data_sharing, stats or browser_watermarks is not an object;
// - an operation that changes something inside data_sharing, stats,
//   browser_watermarks or browser_cursors first replaces such a member by
//   its default object (an empty one for the last two);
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
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "state/json_text.h"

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
// ---- Registration --------------------------------------------------------

// The one test of registration, for the background loop, the full agent, the
// upload and the tray alike: "registered" holds the boolean true. Anything
// else (a text, a number, null) is not registered, so that the tray never
// shows a member as registered while the upload skips every visit.
bool is_registered();
// The uid visits are uploaded under, from one read: present only while
// registered (is_registered) and when "uid" is a non-empty text.
std::optional<std::string> upload_uid();
// The stored uid as a new registration may reuse it: the value as stored when
// it is set (see is_set; a number stays a number), else null.
Json stored_uid();

// ---- Counters and the status report -----------------------------------------

// The counters as the tray shows them.
struct UploadStats {
  // The stored count read as bump_stats reads it before adding to it, so
  // that what is shown is what the next upload adds to: integers as they
  // are, numbers cut toward zero, both held to the 64-bit range; anything
  // else (or no "stats" object) 0.
  std::int64_t urls_uploaded;
  // The time of the last upload as stored, when it is a non-empty text.
  std::optional<std::string> last_upload_at;
};
UploadStats upload_stats();

// The members of the document the status report shows, in the report's
// order, each as the document holds it (null when missing): registered, uid,
// installed_at, the counters object and the watermarks object.
std::vector<std::pair<std::string, Json>> status_members();

// ---- Watermarks and cursors -------------------------------------------------
//
// Per profile key ("Chrome::Default", "Firefox::abcd.default", ...) the
// document keeps in "browser_watermarks" the visit timestamp text of the
// newest visit the endpoint accepted, and in "browser_cursors" the exact
// place of that visit in its database:
//   "browser_cursors": {"<key>": {"watermark": "<text>", "time": <stored
//   time>, "id": <visit row id>}}
// A cursor belongs to the watermark whose text its "watermark" holds; one
// written by hand or left beside a watermark moved alone is not used.

// The place of one visit in its history database: its stored time (whole
// units of the browser's clock, or fractional seconds) and its row id.
struct Cursor {
  std::variant<std::int64_t, double> time;
  std::int64_t row_id = 0;
};

// What the document holds for one profile key.
struct ProfileMark {
  // The watermark, when it is text.
  std::optional<std::string> watermark;
  // The cursor, when it belongs to that watermark and its time and row id
  // are numbers (the row id a whole one within 64 bits; the time such a
  // whole number, else a float).
  std::optional<Cursor> cursor;
};
// One read of the document.
ProfileMark profile_mark(const std::string& profile_key);

// A profile's watermark to store, with the cursor of its newest visit when
// that is known to belong to it; without one, any stored cursor of the key is
// removed.
struct NewMark {
  std::string profile_key;
  std::string watermark;
  std::optional<Cursor> cursor;
};

// Stores every mark of `marks`, in order, in one write (each replaces the
// stored watermark without comparing the two). No mark writes nothing.
void set_marks(std::span<const NewMark> marks);

// Records an upload in one write: first the counters as bump_stats does
// (`urls_uploaded` added, `last_upload_at` stamped, `last_error` set to
// `error` or cleared), then `marks` as set_marks does. A stop thus leaves
// either everything as it was or all of it recorded, never counters without
// their watermarks or one profile's watermark without another's.
void record_upload(std::int64_t urls_uploaded, const std::optional<std::string>& error,
                   std::span<const NewMark> marks);

// Deletes STATE_FILE; a missing file is no error, a failure to delete throws.
void reset_for_uninstall();
std::filesystem::path state_path();

// State timestamps: UTC, microseconds left out when zero, "+00:00".
std::string format_state_timestamp(std::chrono::system_clock::time_point t);
std::string state_timestamp_now();

}  // namespace zolvane::storage
