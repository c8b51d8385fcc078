"""Assigns source files to unity groups in which no two files keep the same private name.

A unity group compiles several files as one: the helpers each file keeps in its anonymous
namespace (or declares static) share one scope there. Two files defining the same name either
fail to compile or, for functions with different parameters, silently form one overload set in
which a call may pick the other file's helper. Files that share a private name therefore never
go into one group.

Usage: unity_names.py SIZE PREFIX FILE [FILE ...]
Prints one line "FILE=GROUP" per file: about SIZE files per group, spread over the groups in
turn (neighbouring files, which tend to share headers and names, go to different groups), and a
file moved on to the next group that can take it when its own would meet a name it keeps.
"""

import re
import sys
from pathlib import Path

IDENTIFIER = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = set(
    """alignas alignof auto bool char class const consteval constexpr constinit decltype double enum explicit
    extern float friend inline int long mutable noexcept operator short signed static struct template thread_local
    typename union unsigned using virtual void volatile""".split()
)


# What can start a comment, a literal or a preprocessor line; everything else is copied as is.
SPECIAL = re.compile(r"""//|/\*|(?:u8|u|U|L)?R"([^(\s]{0,16})\(|"|'|#""")


def strip_comments_and_literals(text):
    """The text with comments, string and character literals and preprocessor lines blanked."""
    out = []
    i, n = 0, len(text)
    while True:
        match = SPECIAL.search(text, i)
        if not match:
            out.append(text[i:])
            return "".join(out)
        at = match.start()
        out.append(text[i:at])
        token = match.group()
        before = text[at - 1] if at > 0 else "\n"
        if token == "//":
            end = text.find("\n", at)
            i = n if end < 0 else end
        elif token == "/*":
            end = text.find("*/", at + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif token.endswith("(") and not (before.isalnum() or before == "_"):
            closing = ")" + match.group(1) + '"'
            end = text.find(closing, match.end())
            i = n if end < 0 else end + len(closing)
            out.append('""')
        elif token == '"' or (token == "'" and not before.isalnum()):
            j = at + 1
            while j < n and text[j] != token:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        elif token == "#" and before == "\n":
            j = at
            while True:
                end = text.find("\n", j)
                if end < 0:
                    end = n
                    break
                if text[end - 1] == "\\":
                    j = end + 1
                    continue
                break
            i = end
        else:  # not a literal here after all: its first character is plain text
            out.append(text[at])
            i = at + 1


def declared_name(statement):
    """The name a namespace-scope declaration introduces, or None.

    A type alias comes back as "name=type": two files may declare the same alias of the same type
    in one group, but not an alias of another type or anything else of that name.
    """
    s = re.sub(r"^template\s*<[^;{]*?>\s*", "", statement.strip())
    s = re.sub(r"\[\[[^\]]*\]\]", "", s).strip()
    s = re.sub(r"^__extension__\s+", "", s)
    if not s or s.startswith(("namespace", "static_assert", "using namespace", "extern")):
        return None
    match = re.match(r"(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(\w+)", s)
    if match:
        return match.group(1)
    if s.startswith("enum"):  # an unnamed enumeration: its enumerators are not looked at
        return None
    match = re.match(r"using\s+(\w+)\s*=\s*(.+)$", s, re.S)
    if match:
        return match.group(1) + "=" + " ".join(match.group(2).split())
    match = re.match(r"typedef\s+(.+?)\s*\b(\w+)$", s, re.S)
    if match:
        return match.group(2) + "=" + " ".join(match.group(1).split())
    if s.startswith("using"):  # a using-declaration may be repeated
        return None
    cut = min([k for k in (s.find(ch) for ch in "(=[{") if k >= 0], default=len(s))
    head = s[:cut]
    if "operator" in head:
        return None
    names = [t for t in IDENTIFIER.findall(head) if t not in KEYWORDS]
    return names[-1] if names else None


def clash(names, others):
    """Whether two sets of private names share one (the same alias of the same type is no clash)."""
    plain = {n.partition("=")[0]: n for n in others}
    return any(n.partition("=")[0] in plain and plain[n.partition("=")[0]] != n or
               n in others and "=" not in n for n in names)


def private_names(path):
    """Names declared in the file's anonymous namespaces or as static at namespace scope."""
    text = strip_comments_and_literals(Path(path).read_text())
    names = set()
    scopes = []  # "namespace", "anonymous" or "body"
    bodies = 0  # how many of the scopes are bodies (of functions, classes, initialisers)

    def record(head):
        if "anonymous" in scopes or re.match(r"(template\s*<.*?>\s*)?static\b", head):
            name = declared_name(head)
            if name:
                names.add(name)

    # Only braces and semicolons at namespace scope matter: the text between them is a statement.
    pending, start = "", 0
    for match in re.finditer(r"[{};]", text):
        c, at = match.group(), match.start()
        if bodies:
            if c == "{":
                scopes.append("body")
                bodies += 1
            elif c == "}":
                scopes.pop()
                bodies -= 1
                start = at + 1
            continue
        statement = pending + text[start:at]
        start = at + 1
        pending = ""
        if c == "{":
            head = statement.strip()
            if re.search(r"(^|\s)namespace$", head):
                scopes.append("anonymous")
            elif re.search(r"(^|\s)namespace\s+[\w:]+$", head) or re.search(r'extern\s+""$', head):
                scopes.append("namespace")
            else:
                record(head)
                scopes.append("body")
                bodies += 1
        elif c == "}":
            if scopes:
                scopes.pop()
            pending = statement
        else:
            record(statement.strip())
    return names


def unity_groups(size, files):
    """Group index per file: balanced groups of at most about `size` files, no private name twice."""
    count = max(1, -(-len(files) // max(1, size)))
    capacity = -(-len(files) // count) if files else 0
    members = [[] for _ in range(count)]
    names = [set() for _ in range(count)]
    assignment = []
    for index, path in enumerate(files):
        own = private_names(path)
        for step in range(len(members) + 1):
            group = (index + step) % count if step < count else len(members)
            if group == len(members):
                members.append([])
                names.append(set())
            if len(members[group]) < capacity and not clash(own, names[group]):
                break
        members[group].append(path)
        names[group] |= own
        assignment.append(group)
    return assignment


def main(arguments):
    size, prefix, files = int(arguments[0]), arguments[1], arguments[2:]
    for path, group in zip(files, unity_groups(size, files)):
        print(f"{path}={prefix}_{group}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
