/*
 * Renders a page with include directives against a request's query string: plain text is copied,
 * if, elif, else and endif choose which parts appear, and echo writes a query argument.
 * RenderServerIncludes walks the page once and hands each directive to ParseDirective; conditions
 * go on to Evaluate, and both conditions and echo read their values through QueryArgument. Nesting
 * is kept in a stack of Condition records local to one call, so calls share no state. Parsed
 * directives are views into the page text and must not outlive it.
 */
#include "server_includes.h"

#include <utility>
#include <vector>

#include "urls.h"

namespace {

constexpr std::string_view kOpen = "<!--#";
constexpr std::string_view kClose = "-->";
constexpr std::string_view kDirectiveError = "[an error occurred while processing the directive]";
constexpr std::string_view kArgPrefix = "arg_";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A form value decoded: "+" is a space, %XX its byte; a "%" not followed by
// two hex digits stays as it is.
std::string FormDecode(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '+') {
            out += ' ';
        } else if (v[i] == '%' && i + 2 < v.size() && HexValue(v[i + 1]) >= 0 && HexValue(v[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A; a cut-off "%4" at the end fails the
            // length test above and is copied as it is.
            out += static_cast<char>(HexValue(v[i + 1]) * 16 + HexValue(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// The decoded value of the first query argument named name, "" when absent.
std::string QueryArgument(std::string_view query, std::string_view name) {
    // Splits at & and = before decoding, so an encoded %26 or %3D stays inside its value. In
    // "a=1&b&a=2", a gives "1" and b gives "".
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        size_t eq = pair.find('=');
        if (FormDecode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : FormDecode(pair.substr(eq + 1));
    }
    return "";
}

// Both kinds of quote are escaped too, so the text also fits inside a quoted attribute value.
void AppendHtmlText(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

struct Directive {
    std::string_view command;
    std::vector<std::pair<std::string_view, std::string_view>> params;
};

// Parses the text between "<!--#" and "-->": a command and name="value"
// parameters (double or single quotes). False when malformed.
bool ParseDirective(std::string_view text, Directive& d) {
    text = Trim(text);
    size_t n = 0;
    while (n < text.size() && IsNameChar(text[n])) ++n;
    if (n == 0) return false;
    d.command = text.substr(0, n);
    text = Trim(text.substr(n));
    while (!text.empty()) {
        n = 0;
        while (n < text.size() && IsNameChar(text[n])) ++n;
        // The length test comes before the two lookups, so that neither the equals sign nor the
        // opening quote is read past the end.
        if (n == 0 || n + 1 >= text.size() || text[n] != '=' || (text[n + 1] != '"' && text[n + 1] != '\''))
            return false;
        std::string_view name = text.substr(0, n);
        char quote = text[n + 1];
        // The value ends at the next quote of the same kind, so the other kind may stand inside
        // it: expr="$arg_a = 'x y'" is one parameter.
        size_t end = text.find(quote, n + 2);
        if (end == std::string_view::npos) return false;
        d.params.emplace_back(name, text.substr(n + 2, end - n - 2));
        text = Trim(text.substr(end + 1));
    }
    return true;
}

// The one parameter of a directive named name; false when it is missing.
bool Param(const Directive& d, std::string_view name, std::string_view& value) {
    // Of parameters with the same name, the first wins.
    for (const auto& p : d.params) {
        if (p.first == name) {
            value = p.second;
            return true;
        }
    }
    return false;
}

// Evaluates "$arg_NAME", "$arg_NAME = TEXT" or "$arg_NAME != TEXT" (TEXT
// maybe in single quotes). False when the expression is not of that form.
bool Evaluate(std::string_view expr, std::string_view query, bool& result) {
    expr = Trim(expr);
    if (expr.size() < 1 + kArgPrefix.size() || expr[0] != '$' || expr.substr(1, kArgPrefix.size()) != kArgPrefix)
        return false;
    size_t n = 1 + kArgPrefix.size();
    size_t start = n;
    while (n < expr.size() && IsNameChar(expr[n])) ++n;
    if (n == start) return false;
    std::string value = QueryArgument(query, expr.substr(start, n - start));
    std::string_view rest = Trim(expr.substr(n));
    // A missing argument and an empty one both read as "", so a bare $arg_NAME holds only for a
    // value that is not empty.
    if (rest.empty()) {
        result = !value.empty();
        return true;
    }
    bool negate = rest.substr(0, 2) == "!=";
    if (!negate && rest[0] != '=') return false;
    std::string_view text = Trim(rest.substr(negate ? 2 : 1));
    // Quotes come off after the trim, so quoted text keeps its outer spaces, may be empty and may
    // begin with a slash.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    else if (!text.empty() && text.front() == '/') return false;  // regular expressions are not offered
    // negate flips the comparison: with x=1, "$arg_x != 2" gives false != true, which is true.
    result = (value == text) != negate;
    return true;
}

// One open if: whether the page around it is shown, whether one of its
// branches was taken, whether the current branch is, and whether else came.
struct Condition {
    bool outerShown;
    bool taken;
    bool shown;
    bool elseSeen;
};

}  // namespace

bool HasServerIncludes(std::string_view fileName) {
    constexpr std::string_view ext = ".shtml";
    // The size test keeps the subtraction from wrapping on short names, and a name that is nothing
    // but the extension does not count.
    return fileName.size() > ext.size() && EqualsIgnoreCase(fileName.substr(fileName.size() - ext.size()), ext);
}

std::string RenderServerIncludes(std::string_view page, std::string_view query) {
    std::string out;
    out.reserve(page.size());
    std::vector<Condition> open;
    // The innermost condition is enough to ask, as its shown already takes in outerShown.
    auto shown = [&] { return open.empty() || open.back().shown; };
    size_t pos = 0;
    while (pos < page.size()) {
        size_t at = page.find(kOpen, pos);
        size_t end = at == std::string_view::npos ? at : page.find(kClose, at + kOpen.size());
        // With no further directive, or one that is never closed, the rest of the page is plain
        // text.
        if (end == std::string_view::npos) {
            if (shown()) out.append(page.substr(pos));
            break;
        }
        if (shown()) out.append(page.substr(pos, at - pos));
        pos = end + kClose.size();

        Directive d;
        bool ok = ParseDirective(page.substr(at + kOpen.size(), end - at - kOpen.size()), d);
        std::string_view arg;
        bool truth = false;
        if (ok && d.command == "if" && Param(d, "expr", arg) && Evaluate(arg, query, truth)) {
            bool outer = shown();
            // Pushed even inside a hidden part, where outer is false and no branch can show;
            // otherwise its endif would close the condition around it.
            open.push_back(Condition{outer, truth, outer && truth, false});
        } else if (ok && d.command == "elif" && !open.empty() && !open.back().elseSeen && Param(d, "expr", arg) &&
                   Evaluate(arg, query, truth)) {
            Condition& c = open.back();
            // Reads taken before the next line updates it. With if false, elif true, elif true,
            // only the first elif is shown.
            c.shown = c.outerShown && !c.taken && truth;
            c.taken = c.taken || truth;
        } else if (ok && d.command == "else" && d.params.empty() && !open.empty() && !open.back().elseSeen) {
            Condition& c = open.back();
            c.shown = c.outerShown && !c.taken;
            c.taken = true;
            // From here a second else or a late elif fails its test above and ends as a directive
            // error.
            c.elseSeen = true;
        } else if (ok && d.command == "endif" && d.params.empty() && !open.empty()) {
            open.pop_back();
        } else if (ok && d.command == "echo" && Param(d, "var", arg) &&
                   arg.substr(0, kArgPrefix.size()) == kArgPrefix) {
            if (shown()) {
                std::string value = QueryArgument(query, arg.substr(kArgPrefix.size()));
                std::string_view fallback;
                // The default is the page's own text and goes out as written, markup included; the
                // argument comes from the request and is escaped.
                if (value.empty() && Param(d, "default", fallback)) out.append(fallback);
                else AppendHtmlText(out, value);
            }
        } else if (shown()) {
            // Malformed, unknown and misplaced directives end here; in a hidden part they leave
            // nothing in the output.
            out.append(kDirectiveError);
        }
    }
    return out;
}
