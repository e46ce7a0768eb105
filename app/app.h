// The desktop program's entry.
#pragma once

namespace qm {

// The identity under which the program installs: the desktop entry, the icon
// and the AppStream metainfo are named after kApplicationId.
inline constexpr const char* kApplicationId = QM_APP_ID;
inline constexpr const char* kApplicationName = "QirvoMorvalin";
inline constexpr const char* kApplicationVersion = QM_VERSION;

// Gives the running QApplication the program's name, version, desktop file
// name and window icon, so that docks and task bars match its windows to its
// menu entry.
void app_set_identity();

// Sets the locale and binds the message catalogues (i18n_start), starts Qt,
// sets the identity, loads main_window, raises its created event, shows it
// and runs the event loop. Only the program's name is passed on to Qt: the
// program takes no options. Where no display can be opened, writes one line
// naming the headless collector, in the user's language, to standard error
// and ends the process with exit code 1. Returns 0 should the loop ever end;
// normally the process ends inside the window's close handler.
int app_main(char* program_name);

}  // namespace qm
