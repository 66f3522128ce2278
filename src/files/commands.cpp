/*
 * Passes one dispatcher to the registration function of each command group in turn, so a caller
 * needs a single call for the whole set.
 */
#include "src/files/commands.h"

#include "src/bus/dispatcher.h"

void nv_register_files_commands(nv::app::Dispatcher& d) {
  nv::files::register_read_commands(d);
  nv::files::register_write_commands(d);
  nv::files::register_tree_commands(d);
  nv::files::register_ops_commands(d);
  nv::files::register_watch_commands(d);
  nv::files::register_search_commands(d);
  nv::files::register_attachments_commands(d);
  nv::files::register_pty_commands(d);
}
