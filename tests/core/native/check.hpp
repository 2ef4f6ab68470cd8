// A minimal check macro: print the failed condition and count it.
#pragma once

#include <cstdio>

// A failed check raises this count and lets the test run on, so each main turns a count above zero
// into exit status 1.
inline int failures = 0;

// The do-while makes the macro one statement, usable under an unbraced if; a condition with a
// comma outside parentheses would split into two arguments.
#define CHECK(condition)                                                             \
    do {                                                                             \
        if (!(condition)) {                                                          \
            std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                              \
        }                                                                            \
    } while (false)
