#pragma once
// Internal: tokens and the parse tree of the template engine.
#include <cr/lib/gofmt/value.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace cr::lib::tmpl::detail {

using gofmt::Value;

enum class Tok {
    Error,
    Eof,
    Text,
    LeftDelim,
    RightDelim,
    Space,
    Identifier,
    Field,
    Variable,
    Dot,
    Nil,
    Bool,
    Number,
    Complex,
    CharConstant,
    String,
    RawString,
    Pipe,
    LeftParen,
    RightParen,
    Declare,
    Assign,
    Char,
    // keywords (printed as <word>)
    Block,
    Break,
    Continue,
    Define,
    Else,
    End,
    If,
    Range,
    Template,
    With,
};

struct Token {
    Tok type = Tok::Eof;
    std::string val;
    std::size_t pos = 0;
    int line = 1;
};

// Built-in functions by name; -1 when there is none.
enum Builtin { And, Call, Html, Index, Slice, Js, Len, Not, Or, Print, Printf, Println, Urlquery, Eq, Ge, Gt, Le, Lt, Ne };
int builtin_id(std::string_view name);

// Lexes the whole text. The last token is Eof or Error.
std::vector<Token> lex(std::string_view text);

// Interprets a quoted literal ("..." with escapes, or `...`) into `out`; false on a syntax error.
bool unquote(std::string_view q, std::string& out);

enum class NodeType {
    Text,
    Action,
    If,
    Range,
    With,
    Template,
    Break,
    Continue,
    List,
    Comment,
    Pipe,
    Command,
    Field,
    Variable,
    Chain,
    Identifier,
    Dot,
    Nil,
    Bool,
    Number,
    String,
    End,
    Else,
};

struct Node {
    NodeType type;
    std::size_t pos = 0;
    int line = 0;
    std::string text;                          // Text, String (unquoted), Identifier, Number (literal), Template name
    std::string quoted;                        // String: as written
    std::vector<std::string> ident;            // Field (names), Variable ($x, names...), Chain (names)
    std::vector<std::unique_ptr<Node>> nodes;  // List: children; Pipe: commands; Command: arguments
    std::vector<std::unique_ptr<Node>> decl;   // Pipe: declared variables
    bool is_assign = false;                    // Pipe: "=" rather than ":="
    std::unique_ptr<Node> pipe;                // Action, If, Range, With, Template; Chain: the operand
    std::unique_ptr<Node> list;                // If, Range, With
    std::unique_ptr<Node> else_list;           // If, Range, With
    bool boolean = false;                      // Bool
    Value constant;                            // Number: its value
    int func = -1;                             // Identifier: the built-in function (see builtin_id)

    Node(NodeType t, std::size_t p) : type(t), pos(p) {}
    std::string str() const;
};

struct Tree {
    std::string name;
    std::unique_ptr<Node> root;  // List
};

// Set of templates parsed from one text (the main one and its definitions).
struct TreeSet {
    std::string parse_name;  // name of the template the text was given to
    std::string text;
    std::map<std::string, std::unique_ptr<Tree>, std::less<>> trees;
};

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses `text` into `set` (main template `name`); throws ParseError with the full message.
void parse(TreeSet& set, const std::string& name, std::string_view text);


}  // namespace cr::lib::tmpl::detail
