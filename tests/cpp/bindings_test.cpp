// The scopes that statements' changes compose into, without an interpreter.
#include "vessik/source_model/bindings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vessik::source_model::bindings {
namespace {

using Kind = ScopeChange::Kind;

// A statement at `line` whose changes produce `name` in the module scope, one change per text.
Statement producing(const std::string& name, const std::vector<std::string>& texts, long line,
                    const std::vector<std::string>& reads = {}) {
  auto shape = std::make_shared<StatementShape>();
  shape->form = name + "=" + std::to_string(texts.size());
  shape->names = {name};
  for (const auto& text : texts)
    shape->changes.push_back({Kind::Produce, "", name, text, reads, ""});
  return Statement{shape, line, line};
}

std::string text_of(const std::shared_ptr<const Bindings>& made, const std::string& name) {
  const Binding* found = made->find("", name);
  return found ? found->text() : "<none>";
}

// Texts that join to the same string compare equal however the pieces split them, and unequal
// when one is a prefix of the other or a piece differs.
TEST(Bindings, SameTextComparesJoinedPieces) {
  struct Case {
    std::vector<std::string> left, right;
    bool same;
  };
  const std::vector<Case> cases = {
      {{"a;b;"}, {"a;", "b;"}, true}, {{"ab", "", "c;"}, {"a", "bc;"}, true},
      {{"a;"}, {"a;", "b;"}, false},  {{"a;", "b;"}, {"a;", "c;"}, false},
      {{"", "a;"}, {"a;", ""}, true},
  };
  for (const auto& each : cases) {
    std::vector<Statement> left, right;
    left.push_back(producing("x", each.left, 1));
    right.push_back(producing("x", each.right, 1));
    auto a = compose(left), b = compose(right);
    const Binding* in_a = a->find("", "x");
    const Binding* in_b = b->find("", "x");
    ASSERT_TRUE(in_a && in_b);
    EXPECT_EQ(in_a->same_text(*in_b), each.same) << in_a->text() << " vs " << in_b->text();
    EXPECT_EQ(in_b->same_text(*in_a), each.same);
    EXPECT_EQ(in_a->text() == in_b->text(), each.same);
  }
}

// A new version made of the live version's statements shares their shapes, on its own lines,
// and its scopes stay whole after the live version is gone.
TEST(Bindings, ComposedVersionSharesShapesAndOutlivesTheLiveOne) {
  std::vector<Statement> statements;
  statements.push_back(producing("x", {"x=1;"}, 1, {"os.path"}));
  statements.push_back(producing("y", {"y=1;"}, 2));
  statements.push_back(producing("x", {"x+=y;"}, 3, {"y"}));
  auto live = compose(statements);
  std::vector<Statement> kept = live->statements;
  for (auto& statement : kept) {
    statement.first_line += 10;
    statement.last_line += 10;
  }
  auto fresh = compose(kept);
  ASSERT_EQ(fresh->statements.size(), 3u);
  EXPECT_EQ(fresh->statements[0].shape, live->statements[0].shape);
  EXPECT_EQ(fresh->statements[2].first_line, 13);
  EXPECT_EQ(live->statements[2].first_line, 3);
  const std::string x_text = text_of(live, "x");
  EXPECT_EQ(x_text, "x=1;x+=y;");
  live.reset();
  statements.clear();
  kept.clear();
  EXPECT_EQ(text_of(fresh, "x"), x_text);
  EXPECT_EQ(fresh->find("", "x")->reads(), (std::vector<std::string>{"os.path", "y"}));
  EXPECT_FALSE(fresh->find("", "x")->definition);
  EXPECT_TRUE(fresh->find("", "x")->any_read([](const std::string& read) { return read == "y"; }));
  EXPECT_FALSE(fresh->find("", "y")->any_read([](const std::string&) { return true; }));
}

// A version whose statements change the scopes as the live one's do (an edited function body)
// shares the live scopes, which stay whole after the live version is gone; one whose changes
// differ in any way gets scopes of its own.
TEST(Bindings, ScopesSharedOnlyWhenTheChangesAreTheSame) {
  auto live = compose({producing("x", {"x=1;"}, 1), producing("y", {"y=1;"}, 2, {"x"})});
  auto edited = [&](Statement replacement) {
    std::vector<Statement> statements = live->statements;
    statements[1] = std::move(replacement);
    return compose(statements, live.get());
  };
  // A new shape with equal changes: the form differs, the scopes do not.
  Statement same = producing("y", {"y=1;"}, 2, {"x"});
  std::const_pointer_cast<StatementShape>(same.shape)->form = "other";
  auto shared = edited(same);
  EXPECT_EQ(shared->scopes, live->scopes);
  struct Case {
    Statement replacement;
    std::string y_text;
  };
  std::vector<Case> cases;
  cases.push_back({producing("y", {"y=2;"}, 2, {"x"}), "y=2;"});    // another text
  cases.push_back({producing("y", {"y=1;"}, 2), "y=1;"});           // other reads
  cases.push_back({producing("z", {"y=1;"}, 2, {"x"}), "<none>"});  // another name
  for (auto& each : cases) {
    auto own = edited(each.replacement);
    EXPECT_NE(own->scopes, live->scopes);
    EXPECT_EQ(text_of(own, "y"), each.y_text);
    EXPECT_EQ(text_of(own, "x"), "x=1;");
  }
  live.reset();
  EXPECT_EQ(text_of(shared, "y"), "y=1;");
  EXPECT_EQ(shared->find("", "y")->reads(), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace vessik::source_model::bindings
