// Placeholder until the window and its bridge land: opening reports that
// the window is not available, so that openers take their failure paths.
#include "registration_window.h"

namespace zolvane::registration_window {

logging::Logger& log() { return logging::get_logger("zolvane_panel.registration_window"); }

Json open_registration_window() { throw WindowError("the registration window is not available in this build yet"); }

bool present_open_window() { return false; }

void close_open_window() {}

}  // namespace zolvane::registration_window
