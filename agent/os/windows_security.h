// Access rules of the Windows file layer (os_windows.cpp), apart so that the
// Windows tests can hold them to descriptors made for the purpose. Windows
// only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace zolvane::os::windows {

// The SID of the user this process runs as (its token's user), as text
// ("S-1-5-21-…"); empty when the token cannot be read.
std::wstring current_user_sid();

// The descriptor, in SDDL, of a directory only `user_sid` may enter: owned
// by that user, whose access list grants the user full access, inherited by
// everything made inside, and is protected, so that nothing of the parent
// folder's list is inherited.
std::wstring owner_only_sddl(const std::wstring& user_sid);

// True when `descriptor` (holding its owner and access list) is owned by
// `user_sid` and lets nobody else in: an access list is present and not null,
// and every entry that allows anything allows it to that user or to the
// system account (which can reach every file anyway). Entries that deny are
// no concern. An allowing entry of a kind that names no plain SID (object
// and callback entries) counts against it.
bool private_to(PSECURITY_DESCRIPTOR descriptor, const std::wstring& user_sid);

}  // namespace zolvane::os::windows
