#include "frontend/sequence.h"

int main() {
    run_program();
}
