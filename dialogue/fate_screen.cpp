/*
 * Tells on the screen what becomes of the input file when a run ends. begin_input_fate puts the
 * cursor where the first line goes, wipe_watch supplies the callbacks through which the wipe
 * prints its line and percentage, and show_input_fate prints the result. The callbacks reach the
 * name and the progress through one WipeScreen. An ending notice, set once overwriting begins,
 * stands ready for a signal until the wipe finishes or its result is shown.
 */
#include "dialogue/fate_screen.h"

#include <cstring>

#include "console/safe_name.h"
#include "console/screen.h"
#include "dialogue/dialogue_messages.h"
#include "process/ending_cleanup.h"

namespace {

constexpr char retained_format[] = "Input file *** %s *** NOT DELETED";
constexpr char deleting_format[] = "Deleting input file < %s >";
constexpr char proving_format[] = "Checking output file < %s >";
constexpr char deleted_format[] = "Input file *** %s *** DELETED";
// Left on row 19 by a signal that ends the program during the wipe.
constexpr char wipe_cut_short_notice[] =
    "Input file partly overwritten and NOT DELETED: the wipe was cut short\n";
// Beside Error 10, which leaves a name whose bytes are all 0xFF now.
constexpr char overwritten_name_kept_notice[] = "Input file overwritten, but its name is kept\n";

// Sets no place of its own: the line lands where begin_input_fate left the cursor.
void show_deleting(const char* name) {
    print_text(deleting_format, shown_name(name));
}

void show_retained(const char* name) {
    set_cursor(outcome_place);
    print_text(retained_format, shown_name(name));
}

void on_wipe_starting(void* context) {
    show_deleting(static_cast<WipeScreen*>(context)->name);
}

void on_wipe_overwriting(void*) {
    set_ending_notice(error_line_place, wipe_cut_short_notice);
}

void on_wipe_finishing(void*) {
    // Wholly overwritten now: a signal from here on leaves no false word.
    clear_ending_notice();
}

}  // namespace

void show_proving(const char* output_name) {
    set_cursor(proving_place);
    print_text(proving_format, shown_name(output_name));
}

void begin_input_fate() {
    set_cursor(deleting_place);
}

// The watch holds pointers into screen, so screen must stay alive and in place until the wipe is
// over.
WipeWatch wipe_watch(WipeScreen& screen) {
    return {on_wipe_starting,
            OnByte{show_progress_on_byte, &screen.progress, &screen.progress.next_count},
            on_wipe_overwriting, on_wipe_finishing, &screen};
}

void show_input_fate(const char* name, const WipeOutcome& fate) {
    // Done for each result, so the notice does not outlive a wipe that ended without calling
    // on_wipe_finishing.
    clear_ending_notice();
    switch (fate.result) {
    case WipeResult::Kept: show_retained(name); return;
    case WipeResult::NotOpened:
        // The deletion asked was not done, and the screen says why.
        show_deleting(name);
        show_retained(name);
        show_error(error_entry(ErrorId::WipeOpenFailed), std::strerror(fate.system_error));
        return;
    case WipeResult::Refused:
    case WipeResult::NameStayed:
    case WipeResult::Stopped:
        // An empty cause compares unequal here and goes on to the NOT DELETED line, with no
        // warning after it.
        if (fate.cause == ErrorId::CannotDelete) {
            show_error(error_entry(ErrorId::CannotDelete), name);
            set_cursor(error_line_place);
            print_text("%s", overwritten_name_kept_notice);
            return;
        }
        show_retained(name);
        if (fate.cause) show_error(error_entry(*fate.cause));
        return;
    case WipeResult::Deleted:
        set_cursor(outcome_place);
        print_text(deleted_format, shown_name(name));
        return;
    case WipeResult::WriteFailed: return;
    }
}
