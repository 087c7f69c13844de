// darsk-drive: the desktop application's process entry.
#include "darsk/app/platform/drive_program.hpp"

int main(int argc, char** argv) { return darsk::app::gtk::run_drive_program(argc, argv); }
