# Used by scripts/check-layers: reads "LEVEL FOLDER" table lines (file 1) and grep -n lines
# "path:line:#include \"x/y.h\"" (file 2); prints every include that points to a folder at
# the same or a higher level, or to or from a folder the table does not list.
function folder_of(path,   n, p) {
    n = split(path, p, "/")
    if (p[1] == "src") {
        if (p[2] == "commands" && n > 3) return "commands/" p[3]
        if (n > 2) return p[2]
        return ""
    }
    if (p[1] == "tools" && n > 2) return "tools/" p[2]
    return ""
}
FNR == NR { if ($0 !~ /^[[:space:]]*(#|$)/) level[$2] = $1; next }
{
    file = $0; sub(/:.*/, "", file)
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    from = folder_of(file)
    to = folder_of("src/" inc)
    if (from == "" || to == "" || from == to) next
    if (!(to in level)) { print "unlisted folder " to ": " $0; bad = 1; next }
    if (!(from in level)) { print "unlisted folder " from ": " $0; bad = 1; next }
    if (level[to] >= level[from]) { print $0 "  (" from " -> " to ")"; bad = 1 }
}
END { exit bad }
