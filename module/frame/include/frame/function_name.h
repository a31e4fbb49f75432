// ZEL_FUNCTION: the enclosing function's qualified name without return type
// or parameters ("ns::Class::Method"), worked out at compile time; inside a
// lambda it names the function that holds the lambda. ZEL_SOURCE_FILE: the
// source file's name without directory and extension ("shared_event").
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zel::detail {

// Lets a string literal serve as a template argument by copying its characters into a public
// array. Size counts the terminating zero, so "abc" has Size 4 and a View of length 3.
template <std::size_t Size>
struct FixedString {
    char text[Size]{};
    constexpr FixedString(const char (&source)[Size]) {
        for (std::size_t index = 0; index < Size; ++index) text[index] = source[index];
    }
    constexpr std::string_view View() const { return {text, Size - 1}; }
};

// Index-based searches: some compilers cannot evaluate the library's
// pointer-based ones on template parameter objects at compile time.
inline constexpr std::size_t notFound = static_cast<std::size_t>(-1);

constexpr bool MatchesAt(std::string_view text, std::size_t position, std::string_view part) {
    if (position + part.size() > text.size()) return false;
    for (std::size_t index = 0; index < part.size(); ++index) {
        if (text[position + index] != part[index]) return false;
    }
    return true;
}

constexpr std::size_t FindLast(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return notFound;
    // Starts one past the last position where the part fits, because the test decrements before
    // the body runs: 5 characters and a part of 2 try positions 3 down to 0.
    for (std::size_t position = text.size() - part.size() + 1; position-- > 0;) {
        if (MatchesAt(text, position, part)) return position;
    }
    return notFound;
}

constexpr std::size_t FindFirstChar(std::string_view text, char character) {
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == character) return index;
    }
    return notFound;
}

constexpr bool EndsWith(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() && MatchesAt(text, text.size() - suffix.size(), suffix);
}

// Tells an operator name from an identifier that merely begins with the word: "==" passes, while
// the "s" left from "operators" does not.
constexpr bool IsOperatorTail(std::string_view tail) {
    if (tail.empty()) return false;
    if (tail.front() == ' ' || tail.front() == '"') return true;  // conversion, new, delete, literal
    for (char character : tail) {
        if (FindFirstChar("+-*/%^&|~!=<>,[]()", character) == notFound) return false;
    }
    return true;
}

// From a compiler's pretty function text such as
// "virtual int ns::C::M(int) const" or "static T ns::f(T) [with T = int]".
constexpr std::string_view ExtractFunctionName(std::string_view pretty) {
    constexpr std::string_view clangLambda = "::(anonymous class)::operator()";
    for (;;) {
        // Each pass either returns a name or strips one enclosing lambda and starts again on the
        // function around it, so nested lambdas end at the outermost function.
        std::string_view text = pretty;
        if (EndsWith(text, "]")) {
            if (auto note = FindLast(text, " ["); note != notFound) text = text.substr(0, note);
        }
        if (EndsWith(text, ">")) {
            if (auto lambda = FindLast(text, "::<lambda"); lambda != notFound) {
                pretty = text.substr(0, lambda);
                continue;
            }
        }
        const auto close = FindLast(text, ")");
        if (close == notFound) return text;
        std::size_t open = 0;
        // Counts parentheses backwards from the last one, so nested pairs stay inside the
        // parameter list: in "f(void (*)(int))" the match is the one right after f. A trailing "
        // const" lies beyond the start and is ignored.
        for (std::size_t index = close + 1, depth = 0; index-- > 0;) {
            if (text[index] == ')') {
                ++depth;
            } else if (text[index] == '(' && --depth == 0) {
                open = index;
                break;
            }
        }
        const std::string_view head = text.substr(0, open);
        std::size_t scanEnd = head.size();
        // The symbols or blank of an operator name, as in "operator<" or "operator bool", would
        // upset the bracket count below, so the scan starts in front of the word; the name still
        // includes it.
        if (auto word = FindLast(head, "operator"); word != notFound &&
                                                (word == 0 || head[word - 1] == ':' || head[word - 1] == ' ') &&
                                                IsOperatorTail(head.substr(word + 8))) {
            scanEnd = word;
        }
        std::size_t start = 0;
        // The return type ends at the last blank outside brackets, so the one in "M<a, b>::f" does
        // not split the name. With no such blank, as for a constructor, start stays 0.
        for (std::size_t index = scanEnd, depth = 0; index-- > 0;) {
            const char character = head[index];
            if (character == ')' || character == '>') {
                ++depth;
            } else if ((character == '(' || character == '<') && depth > 0) {
                --depth;
            } else if (character == ' ' && depth == 0) {
                start = index + 1;
                break;
            }
        }
        const std::string_view name = head.substr(start);
        // For "ns::f()::(anonymous class)::operator()" the next pass gets "ns::f()" and yields
        // "ns::f".
        if (EndsWith(name, clangLambda)) {
            pretty = name.substr(0, name.size() - clangLambda.size());
            continue;
        }
        return name;
    }
}

constexpr std::string_view ExtractFileStem(std::string_view path) {
    for (std::size_t index = path.size(); index-- > 0;) {
        if (path[index] == '/' || path[index] == '\\') {
            path = path.substr(index + 1);
            break;
        }
    }
    // Cuts at the first dot, so "a.b/disk.test.cpp" gives "disk"; the directory has to be gone by
    // now, or its dot would end the name.
    if (auto dot = FindFirstChar(path, '.'); dot != notFound) path = path.substr(0, dot);
    return path;
}

template <std::size_t Size>
constexpr std::array<char, Size + 1> ZeroTerminated(std::string_view text) {
    // The extra element stays zero and ends the string, which the view, being a slice of a longer
    // text, does not do itself.
    std::array<char, Size + 1> storage{};
    for (std::size_t index = 0; index < Size; ++index) storage[index] = text[index];
    return storage;
}

// The static array gives `value` an address that lasts for the whole program, so exceptions can
// hold the bare pointer.
template <FixedString Pretty>
struct FunctionName {
    static constexpr std::string_view name = ExtractFunctionName(Pretty.View());
    static constexpr auto storage = ZeroTerminated<name.size()>(name);
    static constexpr const char* value = storage.data();
};

template <FixedString Path>
struct SourceFile {
    static constexpr std::string_view name = ExtractFileStem(Path.View());
    static constexpr auto storage = ZeroTerminated<name.size()>(name);
    static constexpr const char* value = storage.data();
};

}  // namespace zel::detail

// Has to be a macro: __PRETTY_FUNCTION__ inside a helper function would name the helper, not the
// caller.
#define ZEL_FUNCTION (::zel::detail::FunctionName<__PRETTY_FUNCTION__>::value)
#define ZEL_SOURCE_FILE (::zel::detail::SourceFile<__FILE__>::value)
