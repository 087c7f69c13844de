// darsk-drive: the desktop application's process entry.
#include "darsk/app/platform/drive_program.hpp"
#include "darsk/sync/daemon/daemon.hpp"

int main(int argc, char** argv) {
  // Before any thread starts, which the bound needs.
  darsk::sync::limit_heap_arenas();
  return darsk::app::gtk::run_drive_program(argc, argv);
}
