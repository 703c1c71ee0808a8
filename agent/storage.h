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
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json_text.h"

namespace zolvane::storage {

Json load();
void save(const Json& state);
// `fields`: an object whose members replace the top-level members of the
// same key whole. Returns the new document.
Json update(const Json& fields);
Json initialize_if_needed();
void mark_registered(const std::string& uid, const Json& user_data);
std::optional<std::string> get_watermark(const std::string& profile_key);
void set_watermark(const std::string& profile_key, const std::string& iso_ts);
void bump_stats(std::int64_t urls_uploaded, const std::optional<std::string>& error = std::nullopt);
void reset_for_uninstall();
std::filesystem::path state_path();

// State timestamps: UTC, microseconds left out when zero, "+00:00".
std::string format_state_timestamp(std::chrono::system_clock::time_point t);
std::string state_timestamp_now();

}  // namespace zolvane::storage
