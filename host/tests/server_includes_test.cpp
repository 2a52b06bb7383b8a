// The .shtml directives of the result pages: echo, conditions, escaping and
// malformed directives.
#include <gtest/gtest.h>

#include <string>

#include "server_includes.h"

namespace {

struct Row {
    const char* name;
    const char* page;
    // The raw query string without its question mark, still percent- and plus-encoded. Values are
    // decoded first and echo then escapes markup, so %26 here ends up as the five characters of an
    // escaped ampersand in the page.
    const char* query;
    // The whole page as it must come out, so text outside the directives is checked too.
    const char* expected;
};

// A closed directive that is malformed or unknown is replaced by one fixed message and the page
// goes on. A refused if opens no condition: in the row with a regular expression x is shown, and
// the endif, now without a partner, gives the message again. After a second else the branch that
// was showing continues, hence 2, the message and 3. In 50%25%2 only the complete escape is
// decoded and the last two characters stay, which gives 50%%2.
const Row kRows[] = {
    {"plain text passes", "<p>a -- b <!-- c --></p>", "x=1", "<p>a -- b <!-- c --></p>"},
    {"echo", "[<!--#echo var=\"arg_file\" -->]", "status=200&file=a.txt", "[a.txt]"},
    {"echo without spaces, single quotes", "[<!--#echo var='arg_file'-->]", "file=a", "[a]"},
    {"echo decodes a form value", "<!--#echo var=\"arg_file\" -->", "file=holiday%20photo+2.jpg",
     "holiday photo 2.jpg"},
    {"echo escapes markup", "<!--#echo var=\"arg_f\" -->", "f=%3Cscript%3E%22x%27%26",
     "&lt;script&gt;&quot;x&#39;&amp;"},
    {"raw markup in the query is escaped too", "<!--#echo var=\"arg_f\" -->", "f=<b>", "&lt;b&gt;"},
    {"the first of two arguments", "<!--#echo var=\"arg_a\" -->", "a=1&a=2", "1"},
    {"names match whole", "<!--#echo var=\"arg_a\" -->", "ab=1&a=2", "2"},
    {"absent is empty", "[<!--#echo var=\"arg_none\" -->]", "a=1", "[]"},
    {"default for absent and empty",
     "<!--#echo var=\"arg_a\" default=\"-\" -->/<!--#echo var=\"arg_b\" default=\"?\" -->", "a=&c=1", "-/?"},
    {"a broken escape stays", "<!--#echo var=\"arg_a\" -->", "a=50%25%2", "50%%2"},
    {"if on a present value", "<!--#if expr=\"$arg_a\" -->yes<!--#else -->no<!--#endif -->", "a=1", "yes"},
    {"if on an empty value", "<!--#if expr=\"$arg_a\" -->yes<!--#else -->no<!--#endif -->", "a=", "no"},
    {"equality chain",
     "<!--#if expr=\"$arg_s = 200\" -->ok<!--#elif expr=\"$arg_s = 940\" -->exists<!--#elif expr=\"$arg_s = 975\" "
     "-->refused<!--#else -->other<!--#endif -->",
     "s=975", "refused"},
    {"the first true branch only",
     "<!--#if expr=\"$arg_s = 1\" -->a<!--#elif expr=\"$arg_s = 1\" -->b<!--#else -->c<!--#endif -->", "s=1", "a"},
    {"inequality and quoted text", "<!--#if expr=\"$arg_s != '200'\" -->failed<!--#endif -->", "s=950", "failed"},
    {"nested, outer false hides all",
     "<!--#if expr=\"$arg_a\" --><!--#if expr=\"$arg_b\" -->ab<!--#else -->a<!--#endif --><!--#else -->none<!--#endif "
     "-->",
     "b=1", "none"},
    {"nested, both", "<!--#if expr=\"$arg_a\" -->[<!--#if expr=\"$arg_b\" -->ab<!--#endif -->]<!--#endif -->",
     "a=1&b=1", "[ab]"},
    {"an echo in a hidden branch writes nothing",
     "<!--#if expr=\"$arg_x\" --><!--#echo var=\"arg_a\" --><!--#endif -->", "a=1", ""},
    {"unknown directive", "<!--#include virtual=\"/etc/passwd\" -->", "",
     "[an error occurred while processing the directive]"},
    {"echo of another variable", "<!--#echo var=\"DOCUMENT_ROOT\" -->", "",
     "[an error occurred while processing the directive]"},
    {"regular expressions are not offered", "<!--#if expr=\"$arg_s = /^9/\" -->x<!--#endif -->", "s=950",
     "[an error occurred while processing the directive]x[an error occurred while processing the directive]"},
    {"endif without if", "a<!--#endif -->b", "", "a[an error occurred while processing the directive]b"},
    {"else twice", "<!--#if expr=\"$arg_a\" -->1<!--#else -->2<!--#else -->3<!--#endif -->", "",
     "2[an error occurred while processing the directive]3"},
    {"unterminated directive is text", "a<!--#echo var=\"arg_a\"", "a=1", "a<!--#echo var=\"arg_a\""},
    {"unclosed quote", "<!--#echo var=\"arg_a -->", "a=1", "[an error occurred while processing the directive]"},
    {"an if lasts to the end", "<!--#if expr=\"$arg_a\" -->shown", "a=1", "shown"},
};

TEST(ServerIncludes, Table) {
    // EXPECT_EQ does not end the loop, so one run reports each failing row by its name.
    for (const Row& r : kRows) EXPECT_EQ(RenderServerIncludes(r.page, r.query), r.expected) << r.name;
}

// The end of the name decides, in upper or lower case, and something must stand before the
// extension: a file called just .shtml is not rendered, nor one with a further extension behind
// it.
TEST(ServerIncludes, WhichFilesAreRendered) {
    EXPECT_TRUE(HasServerIncludes("/srv/ok.shtml"));
    EXPECT_TRUE(HasServerIncludes("OK.SHTML"));
    EXPECT_FALSE(HasServerIncludes("ok.html"));
    EXPECT_FALSE(HasServerIncludes(".shtml"));
    EXPECT_FALSE(HasServerIncludes("ok.shtml.txt"));
}

}  // namespace
