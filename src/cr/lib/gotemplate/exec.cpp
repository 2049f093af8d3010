// The executor: walks a parsed template over a value and writes the output.
#include <cr/lib/gotemplate/exec.hpp>

#include <cr/lib/gotemplate/builtins.hpp>
#include <cr/lib/gotemplate/escape.hpp>
#include <cr/lib/gotemplate/template.hpp>

#include <cr/lib/gofmt/gofmt.hpp>

#include <cr/lib/gotemplate/stack_budget.hpp>

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>

namespace cr::lib::tmpl::detail {

using gofmt::Kind;

namespace {

// Limits nested template calls: walk_template tests the depth before raising it, so 1000 nested
// calls pass and the next one fails. check_stack puts the same number in its message although it
// measures stack bytes.
constexpr int k_max_exec_depth = 1000;
// Stack the executor may use below its entry; deeply nested or recursive
// templates stop with an error instead of exhausting the thread's stack
// (less on a small stack: stack_budget.hpp).
constexpr std::ptrdiff_t k_stack_budget = 1 << 20;

// Carries a finished message, with template name and usually a position, and ends the execution. A
// CallError holds only the bare reason, and eval_call_impl turns it into one of these.
struct ExecError {
    std::string message;
};

// Tells the enclosing walk how a node ended. Lists pass Break and Continue upward until walk_range
// consumes them.
enum class Flow { Normal, Break, Continue };

// Holds one execution of one template. The set, the tree and the output string are borrowed and
// must outlive it; errors leave through exceptions without restoring the members, so a State is
// not reusable after a failure.
class State {
public:
    State(const TreeSet& set, const Tree* tmpl, std::string& out, bool html, std::uint64_t max_steps)
        : m_set(set), m_tmpl(tmpl), m_out(out), m_out_start(out.size()), m_html(html), m_max_steps(max_steps) {}

    // Must run before any walk: it sets the stack reference that check_stack measures from and
    // puts "$" at the bottom of the variables. The template's root must not be null, as it is
    // dereferenced here without a test.
    void run(const Value& data) {
        m_stack_base = static_cast<const char*>(__builtin_frame_address(0));
        m_stack_budget = stack_budget_below(m_stack_base, k_stack_budget);
        m_vars.emplace_back("$", data);
        walk(data, *m_tmpl->root);
    }

private:
    const TreeSet& m_set;
    const Tree* m_tmpl;
    std::string& m_out;
    // Length of the output on entry, so text the caller already had there does not count against
    // the budget.
    std::size_t m_out_start;
    // Bytes of text the functions built (printf, html, slice, ...); with the
    // bytes written it stays within k_max_output_bytes.
    std::size_t m_built = 0;
    bool m_html;
    std::uint64_t m_max_steps;
    // Scope stack, innermost variable last. Blocks note the size on entry and shrink back to it on
    // exit; a template call swaps in a fresh stack, so a callee cannot see its caller's variables.
    std::vector<std::pair<std::string, Value>> m_vars;
    // Borrowed pointer to the node being evaluated, read only by errorf. Call at() before work
    // that can fail, or the error names an earlier node.
    const Node* m_node = nullptr;
    int m_depth = 0;
    const char* m_stack_base = nullptr;
    std::ptrdiff_t m_stack_budget = k_stack_budget;

    std::uint64_t m_steps = 0;

    // Called on entry to walk and eval_pipeline, so the action {{.x}} costs two steps. It bounds
    // both running time and recursion.
    void check_stack() {
        // The counter is raised before the comparison: with a limit of 3, three steps pass and the
        // fourth stops the execution.
        if (++m_steps > m_max_steps) {
            errorf("execution stopped after " + std::to_string(m_max_steps) + " steps");
        }
        const char* here = static_cast<const char*>(__builtin_frame_address(0));
        // Takes the distance in either direction, so it works whether the stack grows down or up.
        std::ptrdiff_t used = m_stack_base > here ? m_stack_base - here : here - m_stack_base;
        if (used > m_stack_budget) {
            errorf("exceeded maximum template depth (" + std::to_string(k_max_exec_depth) + ")");
        }
    }

    void at(const Node& n) { m_node = &n; }

    // Bytes this execution may still write or build.
    std::size_t room() const {
        std::size_t used = (m_out.size() - m_out_start) + m_built;
        // Stops at zero because the subtraction is unsigned and would wrap to a huge allowance.
        // Text that a function builds and an action then prints counts twice: printing a 3-byte
        // printf result uses 6 bytes.
        return used >= k_max_output_bytes ? 0 : k_max_output_bytes - used;
    }

    // Tests before appending, so a text that does not fit is left out whole. Earlier output stays
    // in place.
    void emit(std::string_view text) {
        if (text.size() > room()) {
            errorf(output_limit_message());
        }
        m_out += text;
    }

    // Counts `size` bytes a function built against the output budget.
    void count_built(std::size_t size) {
        if (size > room()) {
            // Throws CallError instead of using errorf because it runs inside call_builtin; the
            // handler in eval_call_impl then adds the function's name.
            throw CallError{output_limit_message()};
        }
        m_built += size;
    }

    // An empty optional means the formatter gave up at its size limit, which is different from an
    // empty string, a valid result of zero bytes.
    Value built(std::optional<std::string> text) {
        if (!text) {
            throw CallError{output_limit_message()};
        }
        count_built(text->size());
        return Value::String(std::move(*text));
    }

    // Joins the arguments into the one text that the escaping built-ins work on, bounded by the
    // remaining budget before any escaping starts.
    std::string args_text(const std::vector<Value>& argv) const {
        std::optional<std::string> text = eval_args(argv, room());
        if (!text) {
            throw CallError{output_limit_message()};
        }
        return std::move(*text);
    }

    // Builds the message from m_node and m_tmpl as they stand, so inside a template call it names
    // the callee. Without a node it falls back to a message that has no position.
    [[noreturn]] void errorf(const std::string& msg) {
        std::string name = m_tmpl->name;
        if (!m_node) {
            throw ExecError{"template: " + name + ": " + msg};
        }
        std::string_view text = m_set.text;
        // Clamped so that substr cannot throw for a node position past the end of the text.
        std::size_t pos = std::min(m_node->pos, text.size());
        std::string_view before = text.substr(0, pos);
        auto nl = before.rfind('\n');
        std::size_t col = nl == std::string_view::npos ? pos : pos - nl - 1;
        std::size_t line = 1;
        for (char c : before) {
            if (c == '\n') {
                ++line;
            }
        }
        std::string context = m_node->str();
        throw ExecError{"template: " + m_set.parse_name + ":" + std::to_string(line) + ":" + std::to_string(col) +
                        ": executing " + gofmt::Quote(name) + " at <" + context + ">: " + msg};
    }

    // Dispatches on the node type and reports how the node ended. It records the node before
    // checking the limits, so a limit error points at the node that was about to run.
    Flow walk(const Value& dot, const Node& node) {
        at(node);
        check_stack();
        switch (node.type) {
        case NodeType::Text:
            emit(node.text);
            return Flow::Normal;
        case NodeType::Action: {
            Value v = eval_pipeline(dot, node.pipe.get());
            // A pipeline that declares or assigns variables prints nothing; its effect is already
            // in m_vars. A variable declared here lives until the enclosing block shrinks the
            // stack.
            if (node.pipe->decl.empty()) {
                print_value(node, v);
            }
            return Flow::Normal;
        }
        case NodeType::List:
            for (const auto& n : node.nodes) {
                // A break or continue skips the rest of the list and is handed to the caller,
                // through any enclosing if or with, up to the nearest range.
                Flow f = walk(dot, *n);
                if (f != Flow::Normal) {
                    return f;
                }
            }
            return Flow::Normal;
        case NodeType::If:
        case NodeType::With:
            return walk_if_or_with(dot, node);
        case NodeType::Range:
            return walk_range(dot, node);
        case NodeType::Template:
            walk_template(dot, node);
            return Flow::Normal;
        case NodeType::Break:
            return Flow::Break;
        case NodeType::Continue:
            return Flow::Continue;
        case NodeType::Comment:
            return Flow::Normal;
        default:
            errorf("unknown node: " + node.str());
        }
    }

    Flow walk_if_or_with(const Value& dot, const Node& node) {
        // Taken before the pipeline runs, so a variable declared in the condition is visible in
        // both branches and gone after the block.
        std::size_t mark = m_vars.size();
        Value v = eval_pipeline(dot, node.pipe.get());
        Flow f = Flow::Normal;
        if (truth(v)) {
            // Only with changes the dot, and only in its main branch; the else branch keeps the
            // outer dot.
            f = walk(node.type == NodeType::With ? v : dot, *node.list);
        } else if (node.else_list) {
            f = walk(dot, *node.else_list);
        }
        m_vars.resize(mark);
        return f;
    }

    Flow walk_range(const Value& dot, const Node& node) {
        at(node);
        // Two marks are needed: this one drops the loop variables at the end, while the later one,
        // taken after the pipeline, keeps them between iterations and drops what the body
        // declared.
        std::size_t outer_mark = m_vars.size();
        // Pointers are followed first, so a pointer to a slice or map can be ranged over too.
        Value v = indirect(eval_pipeline(dot, node.pipe.get())).first;
        std::size_t mark = m_vars.size();
        const auto& decl = node.pipe->decl;
        // Runs the body once with the element as dot. Expects m_vars to be exactly as long as
        // mark, since it finds newly declared loop variables by their distance from the end.
        auto one = [&](const Value& index, const Value& elem) {
            if (!decl.empty()) {
                if (node.pipe->is_assign) {
                    // With one variable it receives the element, with two the first receives the
                    // index or key. Assignment goes by name to an existing variable, which
                    // therefore keeps its last value after the loop.
                    set_var(decl[0]->ident[0], decl.size() > 1 ? index : elem);
                } else {
                    // eval_pipeline pushed the loop variables in order and gave them the whole
                    // collection. For $i, $e the last slot is $e, which takes the element, and the
                    // one before it is $i, which takes the index.
                    m_vars[m_vars.size() - 1].second = elem;
                }
            }
            if (decl.size() > 1) {
                if (node.pipe->is_assign) {
                    set_var(decl[1]->ident[0], elem);
                } else {
                    m_vars[m_vars.size() - 2].second = index;
                }
            }
            Flow f = walk(elem, *node.list);
            m_vars.resize(mark);
            return f;
        };
        bool iterated = false;
        switch (v.kind()) {
        case Kind::Slice:
            for (std::size_t i = 0; i < v.size(); ++i) {
                iterated = true;
                // Only Break ends the loop. Continue has already cut the body short inside walk,
                // so it needs no handling here.
                if (one(Value::Int(static_cast<std::int64_t>(i)), v.at(i)) == Flow::Break) {
                    break;
                }
            }
            break;
        case Kind::Map:
            for (std::size_t i = 0; i < v.size(); ++i) {
                iterated = true;
                if (one(v.map_key(i), v.map_value(i)) == Flow::Break) {
                    break;
                }
            }
            break;
        // A missing value counts as an empty collection, so the else branch runs instead of an
        // error.
        case Kind::Invalid:
            break;
        default:
            errorf("range can't iterate over " + sprint_v(v));
        }
        Flow f = Flow::Normal;
        if (!iterated && node.else_list) {
            // Runs outside the loop, so a break or continue in the else branch is returned and
            // acts on an enclosing range.
            f = walk(dot, *node.else_list);
        }
        m_vars.resize(outer_mark);
        return f;
    }

    void walk_template(const Value& dot, const Node& node) {
        at(node);
        auto it = m_set.trees.find(node.text);
        // A tree that exists but has no root is reported as undefined, which also protects the
        // dereference further down.
        if (it == m_set.trees.end() || !it->second->root) {
            errorf("template " + gofmt::Quote(node.text) + " not defined");
        }
        if (m_depth >= k_max_exec_depth) {
            errorf("exceeded maximum template depth (" + std::to_string(k_max_exec_depth) + ")");
        }
        // Must come before the variables are moved away, because the argument may refer to the
        // caller's variables. Without a pipeline the callee gets an invalid value as dot.
        Value new_dot = eval_pipeline(dot, node.pipe.get());
        auto saved_vars = std::move(m_vars);
        const Tree* saved_tmpl = m_tmpl;
        m_vars.clear();
        m_vars.emplace_back("$", new_dot);
        m_tmpl = it->second.get();
        ++m_depth;
        walk(new_dot, *m_tmpl->root);  // break/continue cannot cross a template call
        --m_depth;
        m_tmpl = saved_tmpl;
        m_vars = std::move(saved_vars);
    }

    // Searches from the innermost variable outward, so with two variables named $x the later one
    // changes and the shadowed one keeps its value.
    void set_var(const std::string& name, const Value& v) {
        for (auto i = m_vars.size(); i-- > 0;) {
            if (m_vars[i].first == name) {
                m_vars[i].second = v;
                return;
            }
        }
        errorf("undefined variable: " + name);
    }

    // The returned reference points into m_vars and is void once that vector grows or shrinks;
    // copy the value before evaluating anything else.
    const Value& var_value(const std::string& name) {
        for (auto i = m_vars.size(); i-- > 0;) {
            if (m_vars[i].first == name) {
                return m_vars[i].second;
            }
        }
        errorf("undefined variable: " + name);
    }

    // Runs the commands from left to right, handing each result to the next command, then stores
    // the last one in the declared variables. New variables are left on m_vars for the caller's
    // block to remove.
    Value eval_pipeline(const Value& dot, const Node* pipe) {
        if (!pipe) {
            return Value();
        }
        at(*pipe);
        check_stack();
        // The optional separates "no earlier command" from "the earlier command gave an invalid
        // value"; the latter still counts as an argument to the next command.
        std::optional<Value> value;
        for (const auto& cmd : pipe->nodes) {
            value = eval_command(dot, *cmd, std::move(value));
        }
        Value result = value ? std::move(*value) : Value();
        for (const auto& v : pipe->decl) {
            if (pipe->is_assign) {
                set_var(v->ident[0], result);
            } else {
                m_vars.emplace_back(v->ident[0], result);
            }
        }
        return result;
    }

    // Rejects written arguments and a piped value for operands that take none. The first node is
    // read only on failure, so callers may pass an empty command when there is no piped value.
    void not_a_function(const Node& cmd, const std::optional<Value>& final) {
        if (cmd.nodes.size() > 1 || final) {
            errorf("can't give argument to non-function " + cmd.nodes[0]->str());
        }
    }

    // Evaluates one command by its first node; `final` is the result of the command before it.
    // Operands that can take arguments, or that evaluate further nodes, are handled first, and
    // plain constants and the dot follow.
    Value eval_command(const Value& dot, const Node& cmd, std::optional<Value> final) {
        const Node& first = *cmd.nodes[0];
        switch (first.type) {
        case NodeType::Field:
            at(first);
            return eval_field_chain(dot, dot, first, first.ident, 0, cmd, final);
        case NodeType::Chain:
            return eval_chain(dot, first, cmd, final);
        case NodeType::Identifier:
            return eval_function(dot, first, cmd, final);
        case NodeType::Pipe:
            not_a_function(cmd, final);
            return eval_pipeline(dot, &first);
        case NodeType::Variable:
            return eval_variable(dot, first, cmd, final);
        default:
            break;
        }
        at(first);
        not_a_function(cmd, final);
        switch (first.type) {
        case NodeType::Bool:
            return Value::Bool(first.boolean);
        case NodeType::Dot:
            return dot;
        case NodeType::Nil:
            errorf("nil is not a command");
        case NodeType::Number:
            return ideal_constant(first);
        case NodeType::String:
            return Value::String(first.text);
        default:
            errorf("can't evaluate command " + gofmt::Quote(first.str()));
        }
    }

    Value ideal_constant(const Node& n) {
        at(n);
        // On a number node this flag marks a constant that does not fit an int, so the error
        // appears only if the number is actually evaluated.
        if (n.boolean) {
            errorf(n.text + " overflows int");
        }
        return n.constant;
    }

    Value eval_chain(const Value& dot, const Node& chain, const Node& cmd, const std::optional<Value>& final) {
        at(chain);
        if (chain.pipe->type == NodeType::Nil) {
            errorf("indirection through explicit nil in " + chain.str());
        }
        // The operand in front of the fields is evaluated like an argument, and the field names
        // are then applied to its result from index 0.
        Value receiver = eval_arg(dot, Param::Any, *chain.pipe);
        return eval_field_chain(dot, receiver, chain, chain.ident, 0, cmd, final);
    }

    Value eval_variable(const Value& dot, const Node& var, const Node& cmd, const std::optional<Value>& final) {
        at(var);
        const Value& value = var_value(var.ident[0]);
        if (var.ident.size() == 1) {
            not_a_function(cmd, final);
            return value;
        }
        // Starts at 1 because ident[0] is the variable's own name: for $x.a.b the fields looked up
        // are a and b.
        return eval_field_chain(dot, value, var, var.ident, 1, cmd, final);
    }

    Value eval_field_chain(const Value& dot, const Value& receiver, const Node& node,
                           const std::vector<std::string>& ident, std::size_t first, const Node& cmd,
                           const std::optional<Value>& final) {
        (void)dot;
        (void)node;
        bool has_args = cmd.nodes.size() > 1 || final.has_value();
        // The declared type of the value in hand: an element of a map of dynamic
        // values is an "interface {}" whatever it holds.
        bool dynamic = false;
        // A copy, so the loop can replace it step by step without touching the receiver, which may
        // be a variable's stored value.
        Value r = receiver;
        for (std::size_t i = first; i < ident.size(); ++i) {
            bool last = i + 1 == ident.size();
            bool next_dynamic = false;
            // Arguments belong to the last name only; in .a.b with arguments, a is still looked up
            // as a plain field.
            Value n = eval_field(ident[i], last && has_args, r, dynamic, next_dynamic);
            r = std::move(n);
            dynamic = next_dynamic;
        }
        return r;
    }

    Value eval_field(const std::string& name, bool has_args, const Value& receiver, bool dynamic,
                     bool& result_dynamic) {
        // A field of a missing value is again missing. With no key a in a map, .a.b gives an
        // invalid value instead of an error.
        if (!receiver.valid()) {
            return Value();
        }
        // Taken before pointers are followed, so error messages name the type the template was
        // holding, not what it points to.
        const std::string type_name = dynamic ? std::string("interface {}") : receiver.type()->name;
        const Value* r = &receiver;
        while (r->kind() == Kind::Pointer && !r->is_nil()) {
            r = &r->elem();
        }
        switch (r->kind()) {
        case Kind::Struct:
            if (const Value* f = r->field(name)) {
                if (has_args) {
                    errorf(name + " has arguments but cannot be invoked as function");
                }
                return *f;
            }
            break;
        case Kind::Map: {
            const gofmt::TypeInfo* key = r->type()->key;
            // A name can be looked up only when the keys are strings or have no declared type;
            // other maps fall through to the general error below.
            if (!key || key->name == "string") {
                if (has_args) {
                    errorf(name + " is not a method but has arguments");
                }
                result_dynamic = r->type()->elem == nullptr;
                const Value* found = r->map_find(Value::String(name));
                // A missing key is not an error; the invalid value prints as <no value>.
                return found ? *found : Value();
            }
            break;
        }
        // Reached only for a nil pointer, because the loop above has followed the others.
        case Kind::Pointer:
            errorf("nil pointer evaluating " + type_name + "." + name);
        default:
            break;
        }
        errorf("can't evaluate field " + name + " in type " + type_name);
    }

    Value eval_function(const Value& dot, const Node& ident, const Node& cmd, const std::optional<Value>& final) {
        at(ident);
        return eval_call(dot, ident.func, cmd, ident.text, final);
    }

    // Checks a value against a parameter kind.
    Value validate(Value v, Param kind) {
        if (kind == Param::String) {
            if (!v.valid()) {
                errorf("invalid value; expected string");
            }
            // Compares the type itself, not the kind, and never converts: a number given for a
            // string parameter is an error.
            if (v.type() != gofmt::string_type()) {
                errorf("wrong type for value; expected string; got " + v.type()->name);
            }
        }
        return v;
    }

    Value eval_arg(const Value& dot, Param kind, const Node& n) {
        at(n);
        switch (n.type) {
        case NodeType::Dot:
            return validate(dot, kind);
        case NodeType::Nil:
            // Parameters of the built-ins are dynamic values (any nil fits)
            // except the format of printf.
            if (kind != Param::String) {
                return Value();
            }
            errorf("cannot assign nil to string");
        case NodeType::Field: {
            // An empty command tells the shared evaluators that no arguments follow; being empty,
            // it makes has_args false.
            static const Node k_no_args(NodeType::Command, 0);
            return validate(eval_field_chain(dot, dot, n, n.ident, 0, k_no_args, std::nullopt), kind);
        }
        case NodeType::Variable: {
            static const Node k_no_args(NodeType::Command, 0);
            return validate(eval_variable(dot, n, k_no_args, std::nullopt), kind);
        }
        case NodeType::Pipe:
            return validate(eval_pipeline(dot, &n), kind);
        case NodeType::Identifier:
            return validate(eval_call_noargs(dot, n), kind);
        case NodeType::Chain: {
            static const Node k_no_args(NodeType::Command, 0);
            return validate(eval_chain(dot, n, k_no_args, std::nullopt), kind);
        }
        default:
            break;
        }
        if (kind == Param::String) {
            if (n.type == NodeType::String) {
                return Value::String(n.text);
            }
            errorf("expected string; found " + n.str());
        }
        switch (n.type) {
        case NodeType::Bool:
            return Value::Bool(n.boolean);
        case NodeType::Number:
            return ideal_constant(n);
        case NodeType::String:
            return Value::String(n.text);
        default:
            errorf("can't handle " + n.str() + " for arg");
        }
    }

    Value eval_call_noargs(const Value& dot, const Node& ident) {
        at(ident);
        // The identifier stands alone as an argument, so the command is an empty temporary and the
        // identifier is passed along for error positions.
        Node cmd(NodeType::Command, ident.pos);
        return eval_call_impl(dot, ident.func, cmd, ident.text, std::nullopt, &ident);
    }

    Value eval_call(const Value& dot, int id, const Node& cmd, const std::string& name,
                    const std::optional<Value>& final) {
        return eval_call_impl(dot, id, cmd, name, final, nullptr);
    }

    // `cmd` holds the function's identifier and its arguments; `lone` is set for a
    // function named as an argument without arguments of its own.
    Value eval_call_impl(const Value& dot, int id, const Node& cmd, const std::string& name,
                         const std::optional<Value>& final, const Node* lone) {
        const Signature& sig = signature(id);
        // The lone case must be zero explicitly: its command has no nodes, and subtracting 1 from
        // the unsigned size would wrap.
        std::size_t nargs = lone ? 0 : cmd.nodes.size() - 1;
        std::size_t num_in = nargs + (final ? 1 : 0);
        if (sig.variadic) {
            if (num_in < static_cast<std::size_t>(sig.fixed)) {
                errorf("wrong number of args for " + name + ": want at least " + std::to_string(sig.fixed) +
                       " got " + std::to_string(nargs));
            }
        } else if (num_in != static_cast<std::size_t>(sig.fixed)) {
            errorf("wrong number of args for " + name + ": want " + std::to_string(sig.fixed) + " got " +
                   std::to_string(num_in));
        }
        auto param_kind = [&](std::size_t i) {
            // With fixed = 1, argument 0 uses fixed_kind[0] and arguments 1, 2 and later use
            // variadic_kind.
            return i < static_cast<std::size_t>(sig.fixed) ? sig.fixed_kind[i] : sig.variadic_kind;
        };
        // Handled before the arguments are collected, because these two stop early: and 1 0 .x
        // returns 0 and or 0 2 .x returns 2, neither evaluating .x. The result is the deciding
        // value itself, not a bool.
        if (id == And || id == Or) {
            Value v;
            for (std::size_t i = 0; i < nargs; ++i) {
                v = eval_arg(dot, Param::Value, *cmd.nodes[i + 1]);
                if (truth(v) == (id == Or)) {
                    return v;
                }
            }
            // The piped value was computed by the previous command, so it is simply the last
            // candidate and needs no truth test.
            if (final) {
                v = *final;
            }
            return v;
        }
        std::vector<Value> argv;
        argv.reserve(num_in);
        for (std::size_t i = 0; i < nargs; ++i) {
            argv.push_back(eval_arg(dot, param_kind(i), *cmd.nodes[i + 1]));
        }
        if (final) {
            // The piped value goes last, so x | f a b calls f with a, b, x, and it is checked
            // against the parameter at that position.
            argv.push_back(validate(*final, param_kind(nargs)));
        }
        try {
            return call_builtin(id, argv);
        } catch (const CallError& e) {
            // Evaluating the arguments moved m_node, so it is set back to the call. For a lone
            // function the identifier is used, as the temporary command has no text to show.
            at(lone ? *lone : cmd);
            errorf("error calling " + name + ": " + e.message);
        }
    }

    Value call_builtin(int id, std::vector<Value>& argv) {
        switch (id) {
        // No value can be invoked here, so both paths throw; the test only keeps type() from being
        // used on an invalid value.
        case Call:
            if (!argv[0].valid()) {
                throw CallError{"call of nil"};
            }
            throw CallError{"non-function of type " + argv[0].type()->name};
        case Html:
            return built(escape_html_text(args_text(argv), false));
        case Js:
            return built(escape_js_string(args_text(argv)));
        case Urlquery:
            return built(escape_query(args_text(argv)));
        case Index: {
            std::vector<Value> rest(argv.begin() + 1, argv.end());
            return index_builtin(argv[0], rest);
        }
        case Slice: {
            std::vector<Value> rest(argv.begin() + 1, argv.end());
            Value v = slice_builtin(argv[0], rest);
            // Only a string result counts as built text; a slice of a list adds nothing to the
            // budget.
            if (v.kind() == Kind::String) {
                count_built(v.as_string().size());
            }
            return v;
        }
        case Len: {
            if (!argv[0].valid()) {
                // The reference fails on the missing type of nil, in these words.
                throw CallError{"reflect: call of reflect.Value.Type on zero Value"};
            }
            auto [v, is_nil] = indirect(argv[0]);
            if (is_nil) {
                throw CallError{"len of nil pointer"};
            }
            switch (v.kind()) {
            case Kind::String:
                // Counts bytes, not characters: a string holding one two-byte UTF-8 character has
                // length 2.
                return Value::Int(static_cast<std::int64_t>(v.as_string().size()));
            case Kind::Slice:
            case Kind::Map:
                return Value::Int(static_cast<std::int64_t>(v.size()));
            default:
                throw CallError{"len of type " + v.type()->name};
            }
        }
        case Not:
            return Value::Bool(!truth(argv[0]));
        case Print:
            return built(gofmt::FormatPrintAtMost(room(), argv));
        case Println:
            return built(gofmt::FormatPrintlnAtMost(room(), argv));
        case Printf: {
            std::span<const Value> rest(argv.data() + 1, argv.size() - 1);
            return built(gofmt::FormatAtMost(room(), argv[0].as_string(), rest));
        }
        case Eq: {
            std::vector<Value> rest(argv.begin() + 1, argv.end());
            return Value::Bool(eq_builtin(argv[0], rest));
        }
        case Ne:
            return Value::Bool(!eq_builtin(argv[0], {argv[1]}));
        case Lt:
            return Value::Bool(lt_builtin(argv[0], argv[1]));
        case Le:
            return Value::Bool(lt_builtin(argv[0], argv[1]) || eq_builtin(argv[0], {argv[1]}));
        case Gt:
            // Greater means neither less nor equal: for 3 and 2 both tests are false, so the
            // result is true. An error thrown by either comparison ends the call.
            return Value::Bool(!(lt_builtin(argv[0], argv[1]) || eq_builtin(argv[0], {argv[1]})));
        case Ge:
            return Value::Bool(!lt_builtin(argv[0], argv[1]));
        default:
            // The HTML escapers have ids from 100 upward, so they arrive here instead of having
            // cases of their own, and their results count as built text too.
            if (id >= EscFirst) {
                return built(call_escaper(id, argv));
            }
            throw CallError{"unknown function"};
        }
    }

    void print_value(const Node& node, const Value& v) {
        (void)node;
        switch (v.kind()) {
        case Kind::String:
            emit(v.as_string());
            return;
        case Kind::Int: {
            // Large enough for any 64-bit integer: the longest, -9223372036854775808, has 20
            // characters, so the conversion cannot run out of space.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
            emit(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
            return;
        }
        case Kind::Invalid:
            emit("<no value>");
            return;
        default:
            break;
        }
        // Pointers are followed so that the value pointed to is printed. The text is not added to
        // m_built, since emit counts it as output.
        Value p = indirect(v).first;
        const Value args[] = {p};
        emit(printed(args));
    }

    // The default form of `args`, or the output error when it would not fit.
    std::string printed(std::span<const Value> args) {
        std::optional<std::string> text = gofmt::FormatPrintAtMost(room(), args);
        if (!text) {
            errorf(output_limit_message());
        }
        return std::move(*text);
    }

};

}  // namespace

// Appends to `out` as it goes, so after a failure the text written before the error is still
// there; a caller that needs all or nothing must discard it.
Expected<void> execute(const TreeSet& set, const Tree& tmpl, std::string& out, bool html, std::uint64_t max_steps,
                       const Value& data) {
    State state(set, &tmpl, out, html, max_steps);
    try {
        state.run(data);
    } catch (const ExecError& e) {
        return Fail(e.message);
    }
    return {};
}

}  // namespace cr::lib::tmpl::detail
