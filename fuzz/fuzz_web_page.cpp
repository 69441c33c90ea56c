// Fuzzes the builder's reading of a self-patching web page (tarnfix info and extract): the input,
// put in a page's data element, must be read exactly when the model in tests/support/ reads it,
// to the same comment, record and payload. A page the builder makes from pieces of the input
// must read back to those pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/web_page_model.h"
#include "tools/web_page.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string page =
        "<!DOCTYPE html>\n<script type=\"application/json\" "
        "id=\"tarnfix-data\">" +
        text + "</script>\n";
    web_page_contents read;
    const bool taken = read_web_page(page, &read).empty();
    tarnfix_model::web_page_model expected;
    const bool modelled = tarnfix_model::read_web_page_model(page, &expected);
    if (taken != modelled) abort();
    if (taken &&
        (bytes(read.encoded_comment.begin(), read.encoded_comment.end()) != expected.comment ||
         read.record != expected.record || read.area != expected.payload))
        abort();

    // The input's first byte splits the rest into a comment and a payload; the record is there
    // when the first byte is odd.
    if (size == 0) return 0;
    const size_t split = std::min<size_t>(data[0], size - 1);
    const std::string comment(reinterpret_cast<const char*>(data + 1), split);
    const bytes payload(data + 1 + split, data + size);
    base_record record = {};
    record.base_size = size;
    record.result_crc = data[0];
    const std::string template_page =
        "<!DOCTYPE html>\n<script type=\"application/json\" "
        "id=\"tarnfix-data\">null</script>\n";
    std::string made;
    if (build_web_page(template_page, comment, payload, data[0] % 2 ? &record : nullptr, &made))
        abort();
    web_page_contents back;
    if (!read_web_page(made, &back).empty() || back.encoded_comment != comment ||
        back.area != payload || back.record.size() != (data[0] % 2 ? BASE_RECORD_SIZE : 0))
        abort();
    return 0;
}
