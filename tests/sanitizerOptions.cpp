// Defaults for the sanitizer runtime, built into every test executable of a sanitizer build, so a
// memory error or undefined behaviour stops the test even when it is run by hand or listed by ctest.
// The environment (ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS) still overrides them.
extern "C" {
const char *__asan_default_options()
{
    return "halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1";
}
const char *__ubsan_default_options()
{
    return "halt_on_error=1:print_stacktrace=1";
}
const char *__lsan_default_options()
{
    return "suppressions=" BC_LSAN_SUPPRESSIONS;
}
}
