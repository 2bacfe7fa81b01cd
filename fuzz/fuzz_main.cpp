// libFuzzer's entry for one target; QM_FUZZ_TARGET names its function (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)quillmar::fuzz::QM_FUZZ_TARGET(data, size);
  return 0;
}
