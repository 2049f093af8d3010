#include <cr/lib/gotemplate/template.hpp>

#include <gtest/gtest.h>

namespace cr::lib::tmpl {
namespace {

TEST(Template, Smoke) {
    Template t("x");
    ASSERT_FALSE(t.Parse("a{{.}}b"));
    std::string out;
    ASSERT_FALSE(t.Execute(out, gofmt::make_value(5)));
    EXPECT_EQ(out, "a5b");
}

}  // namespace
}  // namespace cr::lib::tmpl
