// Nodes written back as template text, as error messages quote them.
#include <cr/lib/gotemplate/tree.hpp>

#include <cr/lib/gofmt/gofmt.hpp>

namespace cr::lib::tmpl::detail {

// Builds the text by recursion from the parsed fields, not from the source, so spacing is
// normalised and a comment loses its words. If, Range and With need both pipe and list, Action and
// Chain need pipe; only else_list and a Template's pipe are tested for null.
std::string Node::str() const {
    auto join = [](const std::vector<std::unique_ptr<Node>>& v, std::string_view sep) {
        std::string s;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) {
                s += sep;
            }
            s += v[i]->str();
        }
        return s;
    };
    switch (type) {
    case NodeType::Text:
        return text;
    case NodeType::Action:
        return "{{" + pipe->str() + "}}";
    case NodeType::If:
    case NodeType::Range:
    case NodeType::With: {
        std::string kw = type == NodeType::If ? "if" : (type == NodeType::Range ? "range" : "with");
        std::string s = "{{" + kw + " " + pipe->str() + "}}" + list->str();
        // An else-if chain is stored as an If node inside else_list, so it comes back nested:
        // {{else}}{{if b}}2{{end}}{{end}}.
        if (else_list) {
            s += "{{else}}" + else_list->str();
        }
        return s + "{{end}}";
    }
    case NodeType::Template:
        if (pipe) {
            return "{{template " + gofmt::Quote(text) + " " + pipe->str() + "}}";
        }
        return "{{template " + gofmt::Quote(text) + "}}";
    case NodeType::Break:
        return "{{break}}";
    case NodeType::Continue:
        return "{{continue}}";
    case NodeType::List: {
        std::string s;
        for (const auto& n : nodes) {
            s += n->str();
        }
        return s;
    }
    case NodeType::Comment:
        return "{{/* */}}";
    case NodeType::Pipe: {
        std::string s;
        if (!decl.empty()) {
            s = join(decl, ", ") + (is_assign ? " = " : " := ");
        }
        return s + join(nodes, " | ");
    }
    case NodeType::Command: {
        std::string s;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (i > 0) {
                s += ' ';
            }
            // A pipeline used as an argument needs its parentheses back, or f (g 1) would read as
            // one call with two arguments, f g 1.
            if (nodes[i]->type == NodeType::Pipe) {
                s += "(" + nodes[i]->str() + ")";
            } else {
                s += nodes[i]->str();
            }
        }
        return s;
    }
    case NodeType::Field: {
        std::string s;
        for (const auto& i : ident) {
            s += "." + i;
        }
        return s;
    }
    case NodeType::Variable: {
        std::string s;
        // Dots go only between the parts, so "$x" and "A" give $x.A, while a Field with "A" and
        // "B" starts with a dot, .A.B.
        for (std::size_t i = 0; i < ident.size(); ++i) {
            if (i > 0) {
                s += '.';
            }
            s += ident[i];
        }
        return s;
    }
    case NodeType::Chain: {
        // Without the parentheses, the X in (f $a).X would attach to $a.
        std::string s = pipe->type == NodeType::Pipe ? "(" + pipe->str() + ")" : pipe->str();
        for (const auto& i : ident) {
            s += "." + i;
        }
        return s;
    }
    case NodeType::Identifier:
        return text;
    case NodeType::Dot:
        return ".";
    case NodeType::Nil:
        return "nil";
    case NodeType::Bool:
        return boolean ? "true" : "false";
    case NodeType::Number:
        return text;
    case NodeType::String:
        // The literal as it was written, quotes included; text holds the decoded value.
        return quoted;
    case NodeType::End:
        return "{{end}}";
    case NodeType::Else:
        return "{{else}}";
    }
    return {};
}

}  // namespace cr::lib::tmpl::detail
