// Fuzzes the builder's check that a stub is a whole program against the model in tests/support:
// both must take and refuse the same files.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/executable_model.h"
#include "tools/stub_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> file(data, data + size);
    const bool whole = check_whole_executable(file.data(), file.size()) == nullptr;
    if (whole != tarnfix_model::model_whole_executable(file)) abort();
    return 0;
}
