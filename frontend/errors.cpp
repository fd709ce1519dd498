/*
 * Writes error messages to the screen, then either exits with the entry's status or remembers the
 * highest warning status for run_exit_status.
 */
#include "frontend/errors.h"

#include <cstdlib>
#include <cstring>

#include "console/console.h"

namespace {

int warned_status = 0;

void write_message(const ErrorEntry& entry, const char* name) {
    // Row -1 leaves the cursor where it stands.
    if (entry.place.row != at_cursor.row) set_cursor(entry.place);
    if (std::strstr(entry.format, "%s"))
        print_text(entry.format, shown_name(name ? name : ""));
    else
        print_text("%s", entry.format);
}

}  // namespace

void fatal_error(const ErrorEntry& entry, const char* name) {
    write_message(entry, name);
    std::exit(entry.exit_status);
}

void show_warning(const ErrorEntry& entry, const char* name) {
    write_message(entry, name);
    // Error 8 followed by Error 10, whose status is 0, still leaves 8.
    if (entry.exit_status > warned_status) warned_status = entry.exit_status;
}

int run_exit_status() {
    return warned_status;
}
