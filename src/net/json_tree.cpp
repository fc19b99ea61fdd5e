/*
 * Builds a tree of Node from a JSON body. json::read calls the TreeBuilder's handler methods in
 * document order. Each call places a node at the root or inside the innermost open array or
 * object, and records the line and column where it began, which fail_at later reports.
 */
#include "net/json_tree.hpp"

#include "core/json_reader.hpp"
#include "text/strings.hpp"

namespace net::records {

namespace {

// Each value is placed in its parent as it starts, and nothing is added beside an open value
// until it is closed, so the open values can be pointed at.
class TreeBuilder final : public json::Handler {
 public:
  explicit TreeBuilder(Node& root) : root_(root) {}

  void null(json::Position at) override { place(Node::Kind::Null, at); }
  void boolean(bool value, json::Position at) override {
    place(Node::Kind::Boolean, at).boolean = value;
  }
  void number(std::string_view text, json::Position at) override {
    place(Node::Kind::Number, at).text = text;
  }
  void string(std::string&& value, json::Position at) override {
    place(Node::Kind::String, at).text = std::move(value);
  }
  void begin_array(json::Position at) override { open_.push_back(&place(Node::Kind::Array, at)); }
  void end_array() override { open_.pop_back(); }
  void begin_object(json::Position at) override { open_.push_back(&place(Node::Kind::Object, at)); }
  void key(std::string&& name) override { key_ = std::move(name); }
  void end_object() override { open_.pop_back(); }

 private:
  // For {"a":[1]}: the object lands in root and is opened, key keeps "a", the array becomes member
  // "a" and is opened, 1 goes into its items, and the two ends close them.
  Node& place(Node::Kind kind, json::Position at) {
    Node* node = &root_;
    if (!open_.empty()) {
      Node& parent = *open_.back();
      node = parent.kind == Node::Kind::Array
                 ? &parent.items.emplace_back()
                 : &parent.members.emplace_back(std::move(key_), Node{}).second;
    }
    node->kind = kind;
    node->line = at.line;
    node->column = at.column;
    return *node;
  }

  Node& root_;
  std::vector<Node*> open_;
  std::string key_;
};

}  // namespace

Node parse_document(std::span<const unsigned char> body) {
  Node root;
  TreeBuilder builder(root);
  json::read(strings::text_of(body), builder);
  return root;
}

void fail_at(const Node& node, std::string_view message) {
  json::fail_at(json::Position{node.line, node.column}, message);
}

}  // namespace net::records
