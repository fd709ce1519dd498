#include "frontend/errors.h"

#include <cstdarg>
#include <cstdlib>

#include "console/console.h"

void fatal_error(int status, const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_text_args(format, args);
    va_end(args);
    std::exit(status);
}
