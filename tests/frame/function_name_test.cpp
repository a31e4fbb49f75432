/*
 * Checks that a function's qualified name can be cut out of the signature text that the compiler
 * supplies. The first test calls members, operators, a lambda and a free function that return or
 * store their own name. The second feeds fixed signature texts to the parser, which covers
 * spellings that the compiler in use may not produce.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/check.h"
#include "frame/function_name.h"

namespace outer::inner {

class Widget {
public:
    std::string Member(int, const std::vector<int>&) { return ZEL_FUNCTION; }
    std::string Constant() const { return ZEL_FUNCTION; }
    virtual std::string Virtual() { return ZEL_FUNCTION; }
    static std::string Static() { return ZEL_FUNCTION; }
    // The name is taken inside the lambda, but the enclosing member is expected, not the lambda's
    // own call operator.
    std::string InLambda() {
        return [] { return std::string(ZEL_FUNCTION); }();
    }
    template <class T>
    std::string Template(T) {
        return ZEL_FUNCTION;
    }
    // The names of this and the next two operators contain brackets that the parser also uses to
    // find parameters and template arguments.
    std::string operator()(int) const { return ZEL_FUNCTION; }
    std::string operator>(const Widget&) const { return ZEL_FUNCTION; }
    std::string operator<<(int) const { return ZEL_FUNCTION; }
    explicit operator std::string() const { return ZEL_FUNCTION; }
    virtual ~Widget() = default;
};

// The name leaves through the reference, as the return value is taken up by a nested template type
// that the parser has to skip.
std::vector<std::pair<int, int>> FreeFunction(int, std::string& name) {
    name = ZEL_FUNCTION;
    return {};
}

}  // namespace outer::inner

namespace {

TEST(FunctionName, GivesTheQualifiedNameWithoutReturnTypeOrParameters) {
    outer::inner::Widget widget;
    EXPECT_EQ(widget.Member(1, {}), "outer::inner::Widget::Member");
    EXPECT_EQ(widget.Constant(), "outer::inner::Widget::Constant");
    EXPECT_EQ(widget.Virtual(), "outer::inner::Widget::Virtual");
    EXPECT_EQ(outer::inner::Widget::Static(), "outer::inner::Widget::Static");
    EXPECT_EQ(widget.InLambda(), "outer::inner::Widget::InLambda");
    EXPECT_EQ(widget.Template(1.5), "outer::inner::Widget::Template");
    EXPECT_EQ(widget(1), "outer::inner::Widget::operator()");
    EXPECT_EQ(widget > widget, "outer::inner::Widget::operator>");
    EXPECT_EQ(widget << 1, "outer::inner::Widget::operator<<");
    // Only the first 30 characters are compared, which is exactly the length up to the end of
    // "operator". The target type after it can be spelled in different ways.
    EXPECT_EQ(static_cast<std::string>(widget).substr(0, 30), "outer::inner::Widget::operator");
    std::string freeName;
    outer::inner::FreeFunction(1, freeName);
    EXPECT_EQ(freeName, "outer::inner::FreeFunction");
}

TEST(FunctionName, ParsesCompilerTextsOfOtherForms) {
    using zel::detail::ExtractFunctionName;
    // The spaces inside the angle brackets must not be taken for the end of the return type.
    EXPECT_EQ(ExtractFunctionName("std::map<int, std::pair<a, b> > ns::F(int)"), "ns::F");
    // A constructor has no return type, and the template arguments of its class stay in the name.
    EXPECT_EQ(ExtractFunctionName("ns::C<int, long>::C(const ns::C<int, long>&)"), "ns::C<int, long>::C");
    // The first bracket belongs to the namespace and does not open the parameter list.
    EXPECT_EQ(ExtractFunctionName("void (anonymous namespace)::Helper()"), "(anonymous namespace)::Helper");
    // Everything from the parameters of the enclosing function onwards is dropped, here two nested
    // lambdas and in the next line another spelling of a lambda.
    EXPECT_EQ(ExtractFunctionName("int ns::C::M(int) const::<lambda()>::<lambda(int)>"), "ns::C::M");
    EXPECT_EQ(ExtractFunctionName("auto ns::C::M(int)::(anonymous class)::operator()() const"), "ns::C::M");
    EXPECT_EQ(ExtractFunctionName("bool ns::C::operator<(const ns::C&) const"), "ns::C::operator<");
    EXPECT_EQ(ExtractFunctionName("static T ns::F(T) [with T = int]"), "ns::F");
    EXPECT_EQ(ExtractFunctionName("int main()"), "main");
    EXPECT_STREQ(ZEL_SOURCE_FILE, "function_name_test");
}

}  // namespace
