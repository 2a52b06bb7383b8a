// Renders arbitrary .shtml pages over arbitrary queries (host/
// server_includes.h) and aborts when a promise of the rendering breaks: no
// query adds a byte of markup to the page; a page without directives is
// sent as it is; a page that reads no argument does not depend on the
// query; the page grows by at most one error text and one escaped query per
// directive; a false condition hides the rest of the page; the same input
// renders the same page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server_includes.h"

namespace {

constexpr std::string_view kOpen = "<!--#";
// The longest text a directive can become without a query value: the error.
constexpr size_t kErrorSize = sizeof "[an error occurred while processing the directive]" - 1;
// The longest character reference a value's byte can become ("&quot;").
constexpr size_t kLongestReference = 6;

void Fail(const char* what, std::string_view page, std::string_view query) {
    fprintf(stderr, "%s (page of %zu bytes, query of %zu bytes)\n", what, page.size(), query.size());
    abort();
}

size_t Count(std::string_view s, std::string_view what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Input: the page, a NUL byte, the query (no NUL: the query is empty).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string_view page = input.substr(0, nul);
    std::string_view query = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    std::string out = RenderServerIncludes(page, query);
    if (RenderServerIncludes(page, query) != out) Fail("the same page and query render differently", page, query);

    // Markup comes from the page alone: the values are written as
    // references, the error text holds none of these bytes.
    for (std::string_view markup : {"<", ">", "\"", "'"})
        if (Count(out, markup) > Count(page, markup))
            Fail("the rendered page holds markup the page does not", page, query);

    size_t directives = Count(page, kOpen);
    if (directives == 0 && out != page) Fail("a page without directives changed", page, query);
    if (out.size() > page.size() + directives * (kErrorSize + kLongestReference * query.size()))
        Fail("the rendered page is longer than its directives can make it", page, query);

    if (page.find("arg_") == std::string_view::npos && RenderServerIncludes(page, "") != out)
        Fail("a page that reads no argument depends on the query", page, query);

    // Under a false condition nothing shows, as long as the page cannot
    // close it or take another branch of it.
    if (page.find("endif") == std::string_view::npos && page.find("else") == std::string_view::npos &&
        page.find("elif") == std::string_view::npos) {
        std::string hidden = "<!--#if expr=\"$arg_shown\" -->" + std::string(page);
        if (!RenderServerIncludes(hidden, "").empty()) Fail("a false condition shows some of the page", page, query);
    }
    return 0;
}
