// SPDX-License-Identifier: Apache-2.0
#include "Options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qvtools {

namespace {

// Looks an option up by its exact long name, without the dashes; in a table with duplicates the
// first one wins. The pointer leads into groups, so it holds only while the table is alive and
// unchanged.
const OptionDef *findLong(const std::vector<OptionGroup> &groups, const std::string &name) {
    for (const OptionGroup &g : groups)
        for (const OptionDef &o : g.options)
            if (name == o.name) return &o;
    return nullptr;
}

const OptionDef *findShort(const std::vector<OptionGroup> &groups, char c) {
    // '\0' marks an option without a short name, so it must not take part in the comparison.
    for (const OptionGroup &g : groups)
        for (const OptionDef &o : g.options)
            if (o.shortName != '\0' && o.shortName == c) return &o;
    return nullptr;
}

std::string spelling(const OptionDef &o) {
    // Both spellings for an error message: "-H/--host" when there is a short name, else just
    // "--host".
    std::string s = "--" + std::string(o.name);
    if (o.shortName != '\0') s = "-" + std::string(1, o.shortName) + "/" + s;
    return s;
}

// " (did you mean --content?)" for a near miss, else "".
std::string longOptionHint(const std::vector<OptionGroup> &groups, const std::string &name) {
    const OptionDef *best = nullptr;
    size_t bestDistance = 0;
    for (const OptionGroup &g : groups)
        for (const OptionDef &o : g.options) {
            size_t d = editDistance(name, o.name);
            // The strict comparison keeps the earliest option of the table when two are equally
            // near.
            if (best == nullptr || d < bestDistance) {
                best = &o;
                bestDistance = d;
            }
        }
    // Two edits are allowed for names of up to 8 characters, and a third of the length beyond
    // that: "--prot" is 2 edits from "port" and gets the hint, while a 9-character name may be 3
    // edits off. An empty table gives no hint.
    if (best == nullptr || bestDistance > std::max<size_t>(2, name.size() / 3)) return "";
    return " (did you mean --" + std::string(best->name) + "?)";
}

// The text as one single-quoted shell word.
std::string shellQuote(const std::string &s) {
    std::string out = "'";
    // Single quotes cannot be escaped inside a single-quoted word, so each one closes the word,
    // adds an escaped quote and opens it again: topic's becomes 'topic'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string functionName(const std::string &program) {
    std::string name = "_";
    // Maps the program name to the name of its shell function: "quelvar-broker" gives
    // "_quelvar_broker". The definition and the "complete -F" line both come through here, so they
    // agree.
    for (char c : program) name += (c == '-' || c == '.') ? '_' : c;
    return name;
}

}  // namespace

// ---- Parsing ---------------------------------------------------------------------------------

std::string ParsedArgs::get(const std::string &name, const std::string &fallback) const {
    auto it = values_.find(name);
    // The fallback is for an option that was not given. One given without a value, such as a flag,
    // is stored as "" and returns that.
    return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string> &ParsedArgs::all(const std::string &name) const {
    // Returned by reference for options not given, so it has to outlive the call.
    static const std::vector<std::string> none;
    auto it = values_.find(name);
    return it == values_.end() ? none : it->second;
}

long ParsedArgs::getLong(const std::string &name, long fallback, long min, long max) const {
    // The fallback is not checked against the range, so a caller can use a value outside it for
    // "not given": subscribe passes 0 with a minimum of 1, while an explicit "--count 0" is
    // refused.
    return has(name) ? parseNumber("--" + name, get(name), min, max) : fallback;
}

double ParsedArgs::getDouble(const std::string &name, double fallback, double min, double max) const {
    if (!has(name)) return fallback;
    std::string value = get(name);
    const char *text = value.c_str();
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    double v = std::strtod(text, &end);
    // end == text means that no number was found, and a character left at end means trailing text,
    // as in "5s". strtod also accepts "inf" and "nan"; nan would pass both range comparisons,
    // hence the isfinite test.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v < min || v > max) {
        char range[96];
        // %g writes at most 13 characters here, as in "-1.79769e+308", so both limits fit in the
        // buffer.
        std::snprintf(range, sizeof range, " (a number from %g to %g)", min, max);
        throw UsageError("invalid value '" + value + "' for --" + name + range);
    }
    return v;
}

long parseNumber(const std::string &what, const std::string &text, long min, long max) {
    char *end = nullptr;
    errno = 0;
    // Base 10 is fixed: "010" is 10, and "0x10" stops at the x and is refused. Numbers too large
    // for a long set errno, which is why it is cleared first.
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max)
        throw UsageError("invalid value '" + text + "' for " + what + " (a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max) + ")");
    return v;
}

ParsedArgs parseArgs(const std::vector<OptionGroup> &groups, int argc, char **argv, const ParseRules &rules) {
    ParsedArgs out;
    // Stores under the long name whichever spelling was used. After "--count 1 --count 2" values_
    // holds only "2", but inOrder_ holds both. An option without a value is stored as "", which is
    // enough for has() to see it.
    auto store = [&out](const OptionDef &o, const std::string &value) {
        std::vector<std::string> &values = out.values_[o.name];
        if (!o.repeatable) values.clear();
        values.push_back(value);
        out.inOrder_.emplace_back(o.name, value);
    };
    // The order of the branches matters: the help spellings come first, or "-?" would be looked up
    // as a short option and "-help" taken for a setting. Asking for help does not end the loop, so
    // a bad argument after it still throws.
    for (int i = 1; i < argc; ++i) {
        std::string token = argv[i];
        if (token == "--help" || token == "-help" || token == "-?") {
            out.help_ = true;
        } else if (token == "-h") {
            // Other clients take "-h HOST": a value after -h is a host given the wrong way, which
            // would otherwise show the help and quietly do nothing.
            const OptionDef *host = findLong(groups, "host");
            if (host != nullptr && i + 1 < argc && argv[i + 1][0] != '-')
                throw UsageError("-h asks for help; did you mean " + spelling(*host) + "?");
            out.help_ = true;
        } else if (token == "-") {
            if (!rules.stdinMarker) throw UsageError("'-' (standard input) is not an input here");
            out.stdinMarker_ = true;
        } else if (token.rfind("--", 0) == 0 && token.size() > 2) {
            std::string name = token.substr(2);
            std::string value;
            bool inlineValue = false;
            // Only the first '=' separates, so the value may contain more of them. "--name=" gives
            // an explicit empty value and does not take the next argument.
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.erase(eq);
                inlineValue = true;
            }
            const OptionDef *o = findLong(groups, name);
            if (o == nullptr)
                throw UsageError("unknown option '--" + name + "'" + longOptionHint(groups, name));
            if (o->valueName != nullptr) {
                if (!inlineValue) {
                    if (i + 1 >= argc) throw UsageError("missing value for --" + name);
                    // The next argument is the value whatever it looks like, even with a leading
                    // dash; this is how negative numbers get through. Advancing i keeps it from
                    // being parsed again as an option.
                    value = argv[++i];
                }
            } else if (inlineValue) {
                throw UsageError("--" + name + " takes no value");
            }
            store(*o, value);
        } else if (token.size() == 2 && token[0] == '-' && token[1] != '-') {
            // Short options stand alone: letters are not bundled and a value is not attached.
            // "-p7607" is longer than two characters and goes to the settings branch below.
            const OptionDef *o = findShort(groups, token[1]);
            if (o == nullptr) throw UsageError("unknown option '" + token + "'");
            std::string value;
            if (o->valueName != nullptr) {
                if (i + 1 >= argc) throw UsageError("missing value for " + spelling(*o));
                value = argv[++i];
            }
            store(*o, value);
        } else if (token.size() > 2 && token[0] == '-' && token[1] != '-') {
            // A single-dash spelling of one of the command's own options is almost certainly a
            // typo that would otherwise pass as a library setting.
            if (findLong(groups, token.substr(1)) != nullptr)
                throw UsageError("unknown setting '" + token + "' (did you mean -" + token + "?)");
            if (!rules.settings) throw UsageError("unknown option '" + token + "'");
            if (i + 1 >= argc) throw UsageError("missing value for the setting " + token);
            // Key and value go in as neighbours, the key with its dash, so settings_ always has an
            // even length. The key is not checked against a list of known settings here.
            out.settings_.push_back(token);
            out.settings_.push_back(argv[++i]);
        } else {
            // Plain words end here, and so do an empty argument and a bare "--", which has no
            // meaning as an end of options.
            throw UsageError("unexpected argument '" + token + "'");
        }
    }
    return out;
}

// ---- Help ------------------------------------------------------------------------------------

std::string optionsHelp(const std::vector<OptionGroup> &groups) {
    const size_t column = 26;
    std::string text;
    for (const OptionGroup &g : groups) {
        if (g.options.empty()) continue;
        // A title after earlier text gets a blank line before it; a group without a title follows
        // on directly.
        if (g.title != nullptr) text += std::string(text.empty() ? "" : "\n") + g.title + ":\n";
        for (const OptionDef &o : g.options) {
            // Both forms are 8 characters wide, so the long names line up with or without a short
            // name.
            std::string left =
                o.shortName != '\0' ? "  -" + std::string(1, o.shortName) + ", --" : "      --";
            left += o.name;
            if (o.valueName != nullptr) left += " " + std::string(o.valueName);
            // At least one space must remain before the help text. "      --count N" has 15
            // characters and is padded to 26; from 26 characters on, the help moves to a line of
            // its own, indented to the same column.
            if (left.size() + 1 > column)
                left += "\n" + std::string(column, ' ');
            else
                left.resize(column, ' ');
            text += left + o.help + "\n";
        }
    }
    return text;
}

size_t editDistance(const std::string &a, const std::string &b) {
    // One row of the usual distance table is enough: after round i, row[j] is the distance from
    // the first i characters of a to the first j of b. It starts as the cost of inserting j
    // characters into an empty text.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // Before the assignment row[j] is still from the previous round, row[j - 1] is already
            // from this one, and diagonal saves the previous round's row[j - 1]. For "ab" and "b"
            // the row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// ---- Completion ------------------------------------------------------------------------------

namespace {

// The case arm that completes the value of the option in $prev, for bash.
std::string bashValueArms(const CommandDef &cmd) {
    // Options that complete alike share one arm: their patterns are joined with "|" in files and
    // nothing. Each word list needs an arm of its own and goes straight into arms.
    std::string files, nothing, arms;
    for (const OptionGroup &g : cmd.groups)
        for (const OptionDef &o : g.options) {
            // A flag gets no arm, so after it the script goes on to offer the command's options.
            if (o.valueName == nullptr) continue;
            std::string pattern = "--" + std::string(o.name);
            if (o.shortName != '\0') pattern += "|-" + std::string(1, o.shortName);
            if (o.complete == Complete::Files) {
                files += (files.empty() ? "" : "|") + pattern;
            } else if (o.complete == Complete::Words && o.words != nullptr) {
                arms += "        " + pattern + ") COMPREPLY=($(compgen -W " + shellQuote(o.words) +
                        " -- \"$cur\")); return 0 ;;\n";
            } else {
                // Also takes options declared as Words without a list. The arm is needed even
                // though it offers nothing, as the script would otherwise suggest option names
                // where a value belongs.
                nothing += (nothing.empty() ? "" : "|") + pattern;
            }
        }
    if (!files.empty()) arms += "        " + files + ") COMPREPLY=($(compgen -f -- \"$cur\")); return 0 ;;\n";
    if (!nothing.empty()) arms += "        " + nothing + ") COMPREPLY=(); return 0 ;;\n";
    return arms;
}

std::string bashWords(const CommandDef &cmd) {
    std::string words;
    for (const OptionGroup &g : cmd.groups)
        for (const OptionDef &o : g.options) {
            if (o.shortName != '\0') words += "-" + std::string(1, o.shortName) + " ";
            words += "--" + std::string(o.name) + " ";
        }
    // The parser accepts --help without a table entry, so it is added here unless the table
    // already lists it.
    if (findLong(cmd.groups, "help") == nullptr) words += "--help ";
    if (!words.empty()) words.pop_back();
    return words;
}

// zsh's _arguments text inside [...] and after ':' must not hold these unescaped.
std::string zshEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        // The backslash itself is escaped too, or one in the text would swallow the character
        // after it.
        if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string zshSpecs(const CommandDef &cmd, const std::vector<SettingCompletion> &settings) {
    std::string specs;
    for (const OptionGroup &g : cmd.groups)
        for (const OptionDef &o : g.options) {
            std::string names = "--" + std::string(o.name);
            std::string prefix;
            if (o.shortName != '\0') {
                std::string s = "-" + std::string(1, o.shortName);
                // The list in parentheses stops zsh from offering either spelling once one is
                // used; "*" allows repeats instead. The braces stay outside the quotes so that the
                // shell expands them into one spec per spelling: '(-p --port)'{-p,--port}'[...]'.
                prefix = o.repeatable ? "*" : "(" + s + " " + names + ")";
                names = "{" + s + "," + names + "}";
            } else if (o.repeatable) {
                prefix = "*";
            }
            // Two layers of escaping, in this order: zshEscape for the syntax of _arguments, then
            // shellQuote for the shell that reads the script.
            std::string spec = shellQuote(prefix) + names + shellQuote("[" + zshEscape(o.help) + "]");
            if (o.valueName != nullptr) {
                std::string action;
                if (o.complete == Complete::Files) action = "_files";
                if (o.complete == Complete::Words && o.words != nullptr)
                    action = std::string("(") + o.words + ")";
                // An empty action still tells zsh that a value follows, so it does not offer
                // options in its place.
                spec += shellQuote(":" + zshEscape(o.valueName) + ":" + action);
            }
            specs += " \\\n      " + spec;
        }
    // Settings are marked "*" because the parser accepts the same key more than once.
    if (cmd.settings)
        for (const SettingCompletion &s : settings)
            specs += " \\\n      " + shellQuote("*-" + s.key + "[library setting]:VALUE:" +
                                                (s.words.empty() ? "" : "(" + s.words + ")"));
    return specs;
}

}  // namespace

std::string bashCompletion(const std::vector<ProgramDef> &programs,
                           const std::vector<SettingCompletion> &settingList) {
    // Built once and reused for each command that takes settings: settings lists all keys for
    // completion after a dash, settingArms completes the keys with known values, and
    // settingPattern joins the keys that have none.
    std::string settings, settingPattern, settingArms;
    for (const SettingCompletion &s : settingList) {
        settings += (settings.empty() ? "-" : " -") + s.key;
        if (!s.words.empty())
            settingArms += "        -" + s.key + ") COMPREPLY=($(compgen -W " + shellQuote(s.words) +
                           " -- \"$cur\")); return 0 ;;\n";
        else
            settingPattern += (settingPattern.empty() ? "-" : "|-") + s.key;
    }
    std::string text = "# bash completion for";
    for (const ProgramDef &p : programs) text += std::string(" ") + p.program;
    text += "\n# Generated from the programs' option tables by 'quelvar completion bash'.\n";
    text += "_quelvar_settings=" + shellQuote(settings) + "\n";
    for (const ProgramDef &p : programs) {
        // Only a single command with a null name makes a program without subcommands. In all other
        // cases each command needs a name, since the names are turned into strings below.
        bool subcommands = !(p.commands.size() == 1 && p.commands[0].name == nullptr);
        text += functionName(p.program) + "() {\n";
        text +=
            "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} settings=0 words=\n";
        if (subcommands) {
            std::string names;
            for (const CommandDef &c : p.commands) names += std::string(c.name) + " ";
            text += "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n";
            text += "        COMPREPLY=($(compgen -W " + shellQuote(names + "--help --version") +
                    " -- \"$cur\")); return 0\n    fi\n";
            text += "    case ${COMP_WORDS[1]} in\n";
        }
        for (const CommandDef &c : p.commands) {
            std::string indent = subcommands ? "        " : "    ";
            if (subcommands) text += "    " + std::string(c.name) + ")\n";
            // The arms return from the function as soon as the previous word is an option that
            // takes a value, so the word list set after esac is used only where an option may
            // stand.
            text += indent + "case $prev in\n" + bashValueArms(c);
            if (c.settings) {
                text += settingArms;
                if (!settingPattern.empty())
                    text += "        " + settingPattern + ") COMPREPLY=(); return 0 ;;\n";
            }
            text += indent + "esac\n";
            text += indent + "words=" + shellQuote(bashWords(c)) + "\n";
            if (c.settings) text += indent + "settings=1\n";
            if (subcommands) text += indent + ";;\n";
        }
        // After an unknown subcommand nothing is offered.
        if (subcommands) text += "    *) return 0 ;;\n    esac\n";
        text += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
        text += "    if [ $settings = 1 ] && [[ $cur == -* ]]; then\n";
        text += "        COMPREPLY+=($(compgen -W \"$_quelvar_settings\" -- \"$cur\"))\n    fi\n";
        text += "    return 0\n}\n";
        text += "complete -F " + functionName(p.program) + " " + p.program + "\n";
    }
    return text;
}

std::string zshCompletion(const std::vector<ProgramDef> &programs,
                          const std::vector<SettingCompletion> &settingKeys) {
    // compinit reads the "#compdef" tag from the first line of the file, so nothing may be written
    // before it.
    std::string text = "#compdef";
    for (const ProgramDef &p : programs) text += std::string(" ") + p.program;
    text += "\n# zsh completion, generated from the programs' option tables by 'quelvar completion zsh'.\n";
    // One script serves all the programs; zsh puts the name of the one being completed in
    // $service.
    text += "case $service in\n";
    for (const ProgramDef &p : programs) {
        text += std::string(p.program) + ")\n";
        bool subcommands = !(p.commands.size() == 1 && p.commands[0].name == nullptr);
        if (!subcommands) {
            // The lone colon ends the options of _arguments itself, so that the specs after it,
            // which may begin with a dash, are not taken for more of them.
            text += "    _arguments -S :" + zshSpecs(p.commands[0], settingKeys) + "\n    ;;\n";
            continue;
        }
        std::string names;
        for (const CommandDef &c : p.commands) names += std::string(" ") + c.name;
        text += "    if (( CURRENT == 2 )); then\n        compadd --" + names + "\n        return\n    fi\n";
        // _arguments expects the command at the front of words, so the program name is shifted off
        // and CURRENT moved down to match. cmd has to be read before the shift, while the
        // subcommand is still the second word.
        text += "    local cmd=$words[2]\n    shift words\n    (( CURRENT-- ))\n    case $cmd in\n";
        for (const CommandDef &c : p.commands)
            text += "    " + std::string(c.name) + ")\n      _arguments -S :" + zshSpecs(c, settingKeys) +
                    "\n      ;;\n";
        text += "    esac\n    ;;\n";
    }
    text += "esac\n";
    return text;
}

}  // namespace qvtools
