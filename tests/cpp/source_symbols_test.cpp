// The key tree and spans of the source model, without an interpreter.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "vessik/source_model/key_tree_format.h"
#include "vessik/source_model/symbols.h"
#include "vessik/support/names_and_paths.h"
#include "vessik/support/source_text.h"

namespace vessik::source_model {
namespace {

SpanPtr span_at(std::int64_t line, LinesPtr lines = nullptr) {
  auto span = std::make_shared<SourceSpanBase>(std::move(lines));
  span->first_line = line;
  return span;
}

SymbolPtr symbol(const std::string& parent_full, const std::string& name, std::int64_t line) {
  return std::make_shared<SourceSymbol>(name, parent_full.empty() ? name : parent_full + "." + name,
                                        span_at(line), "Function");
}

std::vector<std::string> paths(const std::vector<std::pair<std::string, SymbolPtr>>& items) {
  std::vector<std::string> result;
  for (const auto& [path, item] : items) result.push_back(path);
  return result;
}

TEST(SourceSymbol, EqualityGoesByFullNameAcrossKeyTypes) {
  FunctionKey function("f", "p.q.f", span_at(1), "Function");
  ClassKey cls("f", "p.q.f", span_at(9), "Class");
  SourceSymbol other("f", "p.q.g", span_at(1), "Function");
  EXPECT_TRUE(function == cls);
  EXPECT_EQ(function.hash(), cls.hash());
  EXPECT_FALSE(function == other);
}

TEST(SourceSymbol, AddChildKeepsTheFirstOfAFullNameAndReplacesByName) {
  auto root = symbol("", "p", 1);
  auto first = symbol("p", "a", 3);
  auto same_full_name = symbol("p", "a", 7);
  root->add_child(first);
  root->add_child(same_full_name);
  ASSERT_EQ(root->children().size(), 1u);
  EXPECT_EQ(root->child("a"), first);
  EXPECT_EQ(first->parent(), root);
  EXPECT_EQ(same_full_name->parent(), nullptr);

  // Same name, other full name (an imported name renamed): the entry is replaced in place.
  auto b = symbol("p", "b", 2);
  root->add_child(b);
  auto renamed = std::make_shared<SourceSymbol>("a", "other.a", span_at(5), "Foreigner");
  root->add_child(renamed);
  EXPECT_EQ(root->children()[0].second, renamed);
  EXPECT_EQ(root->children()[1].second, b);

  auto front = symbol("p", "c", 9);
  root->add_child(front, true);
  EXPECT_EQ(root->children()[0].second, front);
}

TEST(SourceSymbol, SortIsStableAndReachesGrandchildren) {
  auto root = symbol("", "p", 1);
  auto late = symbol("p", "late", 20);
  auto early = symbol("p", "early", 5);
  auto tie = symbol("p", "tie", 5);
  root->add_child(late);
  root->add_child(early);
  root->add_child(tie);
  auto inner_b = symbol("p.late", "b", 30);
  auto inner_a = symbol("p.late", "a", 21);
  late->add_child(inner_b);
  late->add_child(inner_a);
  root->sort_children();
  EXPECT_EQ(paths(root->collect_all()),
            (std::vector<std::string>{"p.early", "p.tie", "p.late", "p.late.a", "p.late.b"}));
  EXPECT_EQ(root->child("late")->children()[0].second, inner_a);
}

TEST(SourceSymbol, LookupCollectAndRelativeNames) {
  auto root = symbol("", "p.q", 1);
  auto a = symbol("p.q", "A", 2);
  auto m = symbol("p.q.A", "m", 3);
  auto b = symbol("p.q", "B", 4);
  root->add_child(a);
  a->add_child(m);
  root->add_child(b);
  // A name linked in from another file is found and listed under its name in this file.
  auto linked = std::make_shared<SourceSymbol>("f", "other.f", span_at(5), "Foreigner");
  root->add_child(linked);

  EXPECT_EQ(root->lookup("A.m"), m);
  EXPECT_EQ(root->lookup("A"), a);
  EXPECT_EQ(root->lookup("f"), linked);
  EXPECT_EQ(root->lookup("B.m"), nullptr);
  EXPECT_EQ(root->lookup(""), nullptr);
  EXPECT_EQ(paths(root->collect_all()),
            (std::vector<std::string>{"p.q.A", "p.q.A.m", "p.q.B", "p.q.f"}));
  EXPECT_EQ(paths(root->collect_all("x")), (std::vector<std::string>{"x.A", "x.A.m", "x.B", "x.f"}));
  EXPECT_EQ(paths(root->relative_symbols()), (std::vector<std::string>{"A", "A.m", "B", "f"}));
  EXPECT_EQ(m->relative_name(), "A.m");
  EXPECT_EQ(root->relative_name(), "");
  EXPECT_EQ(m->root(), root);
  EXPECT_TRUE(linked->is_foreign());
  EXPECT_FALSE(std::make_shared<SourceSymbol>("g", "g", span_at(1), "foreigner")->is_foreign());
}

TEST(SourceSymbol, CopyIntoMakesAnUnregisteredPlainCopy) {
  auto lines = std::make_shared<const Lines>(Lines{"x = 1\n"});
  auto original = std::make_shared<FunctionKey>("f", "a.f", span_at(4, lines), "Function");
  original->add_child(symbol("a.f", "inner", 5));
  original->in_main_guard = true;
  auto importer = symbol("", "b", 1);
  auto made = original->copy_into(importer, 9, "Foreigner");
  EXPECT_EQ(made->type(), SymbolType::Symbol);
  EXPECT_EQ(made->full_name, "b.f");
  EXPECT_EQ(made->original_full_name, "a.f");
  EXPECT_EQ(made->parent(), importer);
  EXPECT_TRUE(importer->children().empty());
  EXPECT_TRUE(made->children().empty());
  EXPECT_FALSE(made->in_main_guard);
  EXPECT_EQ(made->span->first(), 9);
  EXPECT_EQ(made->span->lines, lines);
}

TEST(ScopeSpan, SelectsLinesByTheMidpointOfTheirRange) {
  auto lines = std::make_shared<const Lines>(Lines{"a\n", "bc\n", "d\n"});
  ScopeSpan span(lines);
  span.first_line = 1;
  span.body_start = 1;
  span.end_line = 3;
  span.build_line_ranges();
  ASSERT_EQ(*span.line_ranges,
            (std::vector<ScopeSpan::LineRange>{{0, 2, 1}, {2, 5, 2}, {5, 7, 3}}));
  struct Case {
    std::int64_t start, end;
    std::vector<std::int64_t> lines;
  };
  for (const auto& c : std::vector<Case>{{0, 3, {1, 2}}, {1, 3, {2}}, {3, 5, {}}, {5, 7, {3}}, {4, 4, {}}}) {
    EXPECT_EQ(span.select_lines(c.start, c.end), c.lines) << c.start << ".." << c.end;
  }
}

TEST(ScopeSpan, RangesCountCodePointsNotBytes) {
  auto lines = std::make_shared<const Lines>(Lines{"def f():\n", "    return \"\xc3\xa9\"\n", "\n"});
  ScopeSpan span(lines);
  span.first_line = 1;
  span.body_start = 2;
  span.end_line = 3;
  span.build_line_ranges();
  EXPECT_EQ(*span.line_ranges, (std::vector<ScopeSpan::LineRange>{{0, 15, 2}, {15, 16, 3}}));
}

TEST(KeyTreeFormat, RoundTripKeepsEveryFieldButTheLines) {
  auto lines = std::make_shared<const Lines>(Lines{"def f(a, *r, k, **kw):\n", "    pass\n"});
  auto module_span = std::make_shared<ModuleSpan>(lines);
  module_span->first_line = 1;
  ModuleKeyPtr root = std::make_shared<ModuleKey>("m", "p.m", module_span, "Module");
  root->path = "/src/p/m.py";
  root->file_key = "abc";
  root->content_hash = "def";
  root->stamp = {1'700'000'000'123'456'789, 42};
  root->racy = false;
  auto fspan = std::make_shared<FunctionSpan>(lines);
  fspan->first_line = 1;
  fspan->header_line = 1;
  fspan->body_start = 2;
  fspan->end_line = 2;
  fspan->build_line_ranges();
  fspan->header_indent = "";
  fspan->body_indent = "    ";
  fspan->args = {"*r", "a"};
  fspan->kwonly_args = {"k"};
  fspan->kwarg = "kw";
  auto f = std::make_shared<FunctionKey>("f", "p.m.f", fspan, "Function");
  f->in_main_guard = true;
  root->add_child(f);
  auto linked = std::make_shared<SourceSymbol>("g", "p.m.g", span_at(-1, lines), "Foreigner");
  linked->original_full_name = "q.g";
  root->add_child(linked);
  root->add_child(std::make_shared<NodeKey>("os", "os", span_at(1, lines), "Import"));
  auto lambda_span = std::make_shared<LambdaSpan>(lines);
  lambda_span->first_line = 3;
  lambda_span->source = "h = lambda: 0";
  lambda_span->body_source = "0";
  f->add_child(std::make_shared<NodeKey>("h", "p.m.f.h", lambda_span, "Lambda"));
  root->exports = {{"f", f}, {"h", f->child("h")}};
  root->add_import("q.g");
  root->used_names = {"q"};

  auto back = decode_key_tree(encode_key_tree(*root));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, root->path);
  EXPECT_EQ(back->stamp.mtime_ns, 1'700'000'000'123'456'789);
  EXPECT_EQ(back->stamp.size, 42);
  EXPECT_FALSE(back->racy);
  EXPECT_EQ(back->file_key, "abc");
  EXPECT_EQ(paths(back->collect_all()), paths(root->collect_all()));
  // Full names that follow the parent's and those that do not (an imported name) come back.
  auto original_items = root->collect_all();
  auto back_items = back->collect_all();
  ASSERT_EQ(back_items.size(), original_items.size());
  for (std::size_t i = 0; i < back_items.size(); ++i) {
    EXPECT_EQ(back_items[i].second->full_name, original_items[i].second->full_name);
    EXPECT_EQ(back_items[i].second->original_full_name,
              original_items[i].second->original_full_name);
  }
  auto f_back = std::dynamic_pointer_cast<FunctionKey>(back->child("f"));
  ASSERT_TRUE(f_back);
  EXPECT_TRUE(f_back->in_main_guard);
  EXPECT_TRUE(f_back->span->line_list().empty());
  EXPECT_TRUE(same_fields(*f_back->span, *fspan));
  EXPECT_EQ(f_back->parent(), back);
  EXPECT_EQ(back->child("g")->original_full_name, "q.g");
  EXPECT_EQ(back->child("g")->owner, "Foreigner");
  EXPECT_TRUE(same_fields(*f_back->child("h")->span, *lambda_span));
  ASSERT_EQ(back->exports.size(), 2u);
  EXPECT_EQ(back->exports[1].second, f_back->child("h"));
  EXPECT_EQ(back->imports, std::vector<std::string>{"q.g"});
  EXPECT_EQ(back->used_names, std::vector<std::string>{"q"});

  // After set_lines every span of the tree holds the new lines again.
  back->set_lines(lines);
  EXPECT_EQ(std::static_pointer_cast<ScopeSpan>(f_back->span)->body_source(), "    pass");
}

TEST(KeyTreeFormat, DamagedBytesReadAsNothing) {
  auto lines = std::make_shared<const Lines>(Lines{"x = 1\n"});
  ModuleKey root("m", "m", span_at(1, lines), "Module");
  root.add_child(std::make_shared<NodeKey>("x", "m.x", span_at(1, lines), "Constant"));
  const std::string bytes = encode_key_tree(root);
  ASSERT_TRUE(decode_key_tree(bytes));
  EXPECT_FALSE(decode_key_tree(""));
  EXPECT_FALSE(decode_key_tree(bytes.substr(0, bytes.size() - 1)));
  EXPECT_FALSE(decode_key_tree(bytes + "x"));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // No single corrupted byte may crash the reader; a decoded tree must still be well formed.
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    if (auto key = decode_key_tree(damaged)) {
      for (const auto& [path, item] : key->collect_all()) EXPECT_TRUE(item->span);
    }
  }
}

TEST(KeyTreeFormat, LineRangesOfAnyShapeComeBackAsWritten) {
  // Ranges are written as differences from the one before: gaps, overlaps, lines that go back
  // and the extremes of the numbers must all survive.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto span = std::make_shared<ScopeSpan>(nullptr);
  span->first_line = -1;
  span->body_start = kMax;
  span->line_ranges = std::vector<ScopeSpan::LineRange>{
      {0, 7, 3}, {7, 9, 4}, {12, 11, 2}, {kMax, kMin, kMax}, {kMin, kMax, kMin}, {-5, -1, 0}};
  ModuleKey root("m", "m", span_at(1), "Module");
  root.add_child(std::make_shared<ScopeKey>("s", "m.s", span, "Scope"));
  auto back = decode_key_tree(encode_key_tree(root));
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_fields(*back->child("s")->span, *span));
  EXPECT_EQ(std::static_pointer_cast<ScopeSpan>(back->child("s")->span)->line_ranges,
            span->line_ranges);
}

TEST(KeyTreeFormat, TheHeadTellsThePathAndDigestWithoutTheTree) {
  auto lines = std::make_shared<const Lines>(Lines{"x = 1\n"});
  ModuleKey root("m", "m", span_at(1, lines), "Module");
  root.path = "/src/m.py";
  root.content_hash = "0123abcd";
  root.add_child(std::make_shared<NodeKey>("x", "m.x", span_at(1, lines), "Constant"));
  const std::string bytes = encode_key_tree(root);
  auto identity = peek_key_tree_identity(bytes);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->path, "/src/m.py");
  EXPECT_EQ(identity->content_hash, "0123abcd");
  // Only the head is read: a tree cut short after it still shows its identity.
  EXPECT_TRUE(peek_key_tree_identity(bytes.substr(0, bytes.size() / 2 + 30)));
  EXPECT_FALSE(peek_key_tree_identity(""));
  EXPECT_FALSE(peek_key_tree_identity("not a key tree at all"));
  EXPECT_FALSE(peek_key_tree_identity(bytes.substr(0, 12)));

  // The format number sits right after the magic text, in every format: an older engine's
  // entry is told from a damaged one.
  EXPECT_FALSE(of_another_format(bytes));
  std::string older = bytes;
  older[std::string_view("tovarin-keys\n").size()] = 5;
  EXPECT_TRUE(of_another_format(older));
  EXPECT_FALSE(peek_key_tree_identity(older));
  EXPECT_FALSE(decode_key_tree(older));
  EXPECT_FALSE(of_another_format("not a key tree at all"));
  EXPECT_FALSE(of_another_format(bytes.substr(0, 14)));
}

TEST(TextHelpers, DedentAndStrip) {
  EXPECT_EQ(support::source_text::dedent("  a\n    b\n  \n"), "a\n  b\n\n");
  EXPECT_EQ(support::source_text::dedent("a\n  b\n"), "a\n  b\n");
  EXPECT_EQ(support::source_text::rstrip("ab \t\n"), "ab");
  EXPECT_EQ(support::source_text::strip("  ab  "), "ab");
  EXPECT_EQ(support::runtime_utils::split_dotted(""), std::vector<std::string>{""});
  EXPECT_EQ(support::runtime_utils::split_dotted("a.b"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vessik::source_model
