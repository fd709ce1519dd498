/*
 * Prints one error entry; the row alone tells at_cursor from a fixed place, and a null name
 * becomes empty text.
 */
#include "dialogue/dialogue_messages.h"

#include <cstring>

#include "console/safe_name.h"
#include "console/screen.h"

void show_error(const ErrorEntry& entry, const char* name) {
    if (entry.place.row != at_cursor.row) set_cursor(entry.place);
    if (std::strstr(entry.format, "%s"))
        print_text(entry.format, shown_name(name ? name : ""));
    else
        print_text("%s", entry.format);
}
