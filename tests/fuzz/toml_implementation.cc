// The one translation unit that holds toml++'s implementation in the fuzzing
// build (every other unit sees only its declarations).
//
// Debian builds toml++ with GCC, where its internal assertions are off and
// its "assume" hints expand to nothing; the same here, so the fuzzers meet
// the parser the launcher runs (its debug assertions fire on texts that the
// release build refuses with a plain error).
#define TOML_ASSERT(expr) ((void)0)
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
