#!/usr/bin/env python3
"""Writes the per-table code of the record layer from a schema description.

The description (schema.toml) holds only each table's facts: its names,
its columns in order, its capabilities and its relations. The output is a
header with the record structs, their loaded-relations (R) and loader (L)
records and list types, and a source file with each table's descriptor
(column lists, relations, a field accessor by column index) and the
registry of the file's tables in byte order of their names. Everything the
operations do is written once in the record layer's core; nothing here is
behaviour.

usage: gen_tables.py SCHEMA HEADER SOURCE --include INCLUDE
                     --namespace NS --registry FUNCTION
                     [--relation-members SOURCE --relation-members-function NAME]

With --relation-members it also writes, for tests only, a source holding
every relation's generated members as one table of type-erased entry
points (support/relation_members.h), so that a test can drive each named
member of each relation from data.

Fails (exit 1, one line per fault) on a description that the core could not
serve: unknown kinds or shapes, duplicate names, missing keys, relations
whose columns, tables or back-references do not exist, column sets whose
cache keys could be read two ways.
"""
import argparse
import re
import sys
import tomllib
from typing import NamedTuple

IDENT = re.compile(r"[a-z_][a-z0-9_]*\Z")
CPP_IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

# kind -> (C++ type, nullable C++ type, ValueKind)
KINDS = {
    "text": ("std::string", "std::optional<std::string>", "kText"),
    "int16": ("int16_t", "std::optional<int16_t>", "kInt16"),
    "int64": ("int64_t", "std::optional<int64_t>", "kInt64"),
    "boolean": ("bool", "std::optional<bool>", "kBool"),
    "timestamp": ("::rv::Time", "std::optional<::rv::Time>", "kTime"),
    "json": ("::rv::db::Json", "std::optional<::rv::db::Json>", "kJson"),
    # A text array has no list (NULL) as its zero, nullable or not.
    "text_array": ("std::optional<std::vector<std::string>>",
                   "std::optional<std::vector<std::string>>", "kTextArray"),
}

# A relation shape: its RelationShape enumerator; the shape of its
# back-reference; where its foreign key is ("this": a column of this table,
# "other": of the other table, "link": in a link table) and whether it is
# nullable; and the record's writing members beside Get<Rel> and <Rel>, in
# the order they are declared (WRITERS says how each is written). The
# record's declarations and definitions and the tests' members table all
# read the members from here, so that the two never disagree on a shape.
class Shape(NamedTuple):
    kind: str
    opposite: str
    key: str
    nullable: bool
    writers: tuple


SHAPES = {
    "to_one_nullable": Shape("kToOneNullable", "to_many_nullable", "this", True, ("Set", "Remove")),
    "to_one": Shape("kToOne", "to_many", "this", False, ("Set",)),
    "to_many_nullable": Shape("kToManyNullable", "to_one_nullable", "other", True,
                              ("Add", "Set", "Remove")),
    "to_many": Shape("kToMany", "to_one", "other", False, ("Add",)),
    "many_to_many": Shape("kManyToMany", "many_to_many", "link", False, ("Add", "Set", "Remove")),
}

CAPABILITIES = {"query", "list"}

# The hook runners of every record type, by hook point.
HOOKS = [("AfterSelect", "kAfterSelect"), ("BeforeInsert", "kBeforeInsert"),
         ("AfterInsert", "kAfterInsert"), ("BeforeUpdate", "kBeforeUpdate"),
         ("AfterUpdate", "kAfterUpdate"), ("BeforeDelete", "kBeforeDelete"),
         ("AfterDelete", "kAfterDelete"), ("BeforeUpsert", "kBeforeUpsert"),
         ("AfterUpsert", "kAfterUpsert")]

# The text-form members of every record type (server/db/text_forms.h).
TEXT_FORM_MEMBERS = ["ToText", "FromText", "RelationsToText", "RelationsFromText"]

# Members of every record type, which no field may be named.
MEMBERS = {"Insert", "Update", "Upsert", "Delete", "Reload", "Exists", "R", "L", "col"} | {
    f"do{h}Hooks" for h, _ in HOOKS} | set(TEXT_FORM_MEMBERS)

# Names a column constant cannot take as they are: C++ keywords and the
# name of the struct holding the constants. Such a constant gets a
# trailing underscore.
CPP_RESERVED = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
    "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
    "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
    "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "col"}


def column_constant(name):
    """The C++ name of a column's constant in Rec::col."""
    return name + "_" if name in CPP_RESERVED else name

CTX = "const ::rv::Context& ctx, ::rv::sql::Executor& ex"
MANY = "const std::vector<std::shared_ptr<void>>&"


# How a writing member is written, by whether its relation is to-one (one
# related record) and by its name: its declaration in the record struct,
# its definition over the core, and its entry in the tests' members table
# (support/relation_members.h), which casts at the edge and calls it.
# Fields: {name} the relation, {rec} the record type ({qrec} qualified),
# {orec} and {oslice} the related record and list types, {tab} the table
# descriptor, {i} the relation's index.
class Writer(NamedTuple):
    decl: tuple
    defn: tuple
    entry: tuple


WRITERS = {
    (True, "Set"): Writer(
        ("  ::rv::Result<void> Set{name}({CTX}, bool insert,",
         "                          const std::shared_ptr<{orec}>& related);"),
        ("::rv::Result<void> {rec}::Set{name}({CTX}, bool insert,",
         "                                 const std::shared_ptr<{orec}>& related) {{",
         "  return ::rv::db::SetToOne({tab}, {i}, ctx, ex, this, insert, related);",
         "}}"),
        ("        .set_one = []({CTX}, void* r, bool insert, const std::shared_ptr<void>& o) {{",
         "          return static_cast<{qrec}*>(r)->Set{name}(ctx, ex, insert, std::static_pointer_cast<{orec}>(o));",
         "        }},")),
    (True, "Remove"): Writer(
        ("  ::rv::Result<void> Remove{name}({CTX},",
         "                             const std::shared_ptr<{orec}>& related = nullptr);"),
        ("::rv::Result<void> {rec}::Remove{name}({CTX},",
         "                                    const std::shared_ptr<{orec}>& related) {{",
         "  return ::rv::db::RemoveToOne({tab}, {i}, ctx, ex, this, related.get());",
         "}}"),
        ("        .remove_one = []({CTX}, void* r, const std::shared_ptr<void>& o) {{",
         "          return static_cast<{qrec}*>(r)->Remove{name}(ctx, ex, std::static_pointer_cast<{orec}>(o));",
         "        }},")),
    (False, "Add"): Writer(
        ("  ::rv::Result<void> Add{name}({CTX}, bool insert, const {oslice}& related);",),
        ("::rv::Result<void> {rec}::Add{name}({CTX}, bool insert, const {oslice}& related) {{",
         "  return ::rv::db::AddRelated({tab}, {i}, ctx, ex, this, insert, ::rv::db::Untyped(related));",
         "}}"),
        ("        .add = []({CTX}, void* r, bool insert, {MANY} o) {{",
         "          return static_cast<{qrec}*>(r)->Add{name}(ctx, ex, insert, ::rv::db::TypedList<{orec}>(o));",
         "        }},")),
    (False, "Set"): Writer(
        ("  ::rv::Result<void> Set{name}({CTX}, bool insert, const {oslice}& related);",),
        ("::rv::Result<void> {rec}::Set{name}({CTX}, bool insert, const {oslice}& related) {{",
         "  return ::rv::db::SetRelated({tab}, {i}, ctx, ex, this, insert, ::rv::db::Untyped(related));",
         "}}"),
        ("        .set_many = []({CTX}, void* r, bool insert, {MANY} o) {{",
         "          return static_cast<{qrec}*>(r)->Set{name}(ctx, ex, insert, ::rv::db::TypedList<{orec}>(o));",
         "        }},")),
    (False, "Remove"): Writer(
        ("  ::rv::Result<void> Remove{name}({CTX}, const {oslice}& related);",),
        ("::rv::Result<void> {rec}::Remove{name}({CTX}, const {oslice}& related) {{",
         "  return ::rv::db::RemoveRelated({tab}, {i}, ctx, ex, this, ::rv::db::Untyped(related));",
         "}}"),
        ("        .remove_many = []({CTX}, void* r, {MANY} o) {{",
         "          return static_cast<{qrec}*>(r)->Remove{name}(ctx, ex, ::rv::db::TypedList<{orec}>(o));",
         "        }},")),
}


def writer_lines(r, part, **fields):
    """The lines of one part (decl, defn or entry) of each writing member of
    relation r, in the shape's order."""
    out = []
    for w in SHAPES[r["shape"]].writers:
        for line in getattr(WRITERS[(is_to_one(r), w)], part):
            out.append(line.format(name=r["name"], CTX=CTX, MANY=MANY, **fields))
    return out

faults = []


def fault(where, text):
    faults.append(f"{where}: {text}")


def lower_first(name):
    return name[:1].lower() + name[1:]


def uniquely_decodable(words):
    """Sardinas-Patterson: whether every concatenation of the words splits
    into them one way only (the cache keys concatenate column names)."""
    words = set(words)
    if "" in words:
        return False

    def quotients(a, b):
        return {y[len(x):] for x in a for y in b if y.startswith(x) and len(y) > len(x)}

    current = quotients(words, words)
    seen = set()
    while current:
        if current & words:
            return False
        key = frozenset(current)
        if key in seen:
            return True
        seen.add(key)
        current = quotients(words, current) | quotients(current, words)
    return True


def load(path):
    with open(path, "rb") as f:
        doc = tomllib.load(f)
    tables = doc.get("table", [])
    links = doc.get("link", [])
    for key in doc:
        if key not in ("table", "link"):
            fault(path, f"unknown top-level key {key!r}")
    return tables, links


def check(tables, links):
    by_name = {}
    records = set()
    link_names = {}
    for link in links:
        name = link.get("name", "")
        if not IDENT.match(name):
            fault("link", f"bad name {name!r}")
        link_names[name] = link.get("columns", [])
    for t in tables:
        name = t.get("name", "")
        where = f"table {name!r}"
        for key in t:
            if key not in ("name", "record", "plural", "capabilities", "columns", "relations"):
                fault(where, f"unknown key {key!r}")
        if not IDENT.match(name):
            fault(where, "table name must be a lower-case SQL identifier")
        if name in by_name or name in link_names:
            fault(where, "table described twice")
        by_name[name] = t
        for key in ("record", "plural"):
            if not CPP_IDENT.match(t.get(key, "")):
                fault(where, f"{key} must be a C++ identifier")
        if t.get("record") in records:
            fault(where, f"record type {t.get('record')!r} used twice")
        records.add(t.get("record"))
        for cap in t.get("capabilities", []):
            if cap not in CAPABILITIES:
                fault(where, f"unknown capability {cap!r}")
        columns = t.get("columns", [])
        if not columns:
            fault(where, "no columns")
        names, fields = set(), set()
        for c in columns:
            cw = f"{where} column {c.get('name')!r}"
            for key in c:
                if key not in ("name", "field", "kind", "nullable", "default", "key"):
                    fault(cw, f"unknown key {key!r}")
            if not IDENT.match(c.get("name", "")):
                fault(cw, "column name must be a lower-case SQL identifier")
            if not CPP_IDENT.match(c.get("field", "")) or c.get("field") in ("R", "L"):
                fault(cw, "field must be a C++ identifier other than R and L")
            if c.get("kind") not in KINDS:
                fault(cw, f"unknown kind {c.get('kind')!r}")
            if c.get("name") in names:
                fault(cw, "column described twice")
            if c.get("field") in fields:
                fault(cw, "field used twice")
            if c.get("field") in MEMBERS:
                fault(cw, "field collides with a member of the record type")
            if c.get("key") and c.get("nullable"):
                fault(cw, "a key column cannot be nullable")
            names.add(c.get("name"))
            fields.add(c.get("field"))
        if not any(c.get("key") for c in columns):
            fault(where, "no key column")
        if not uniquely_decodable(names):
            fault(where, "column names can be read two ways when concatenated (cache keys)")
    for t in tables:
        columns = {c["name"]: c for c in t.get("columns", [])}
        rel_names = set()
        for r in t.get("relations", []):
            rw = f"table {t['name']!r} relation {r.get('name')!r}"
            for key in r:
                if key not in ("name", "shape", "column", "other", "referenced", "back", "link",
                               "link_column", "link_other_column"):
                    fault(rw, f"unknown key {key!r}")
            if not CPP_IDENT.match(r.get("name", "")):
                fault(rw, "relation name must be a C++ identifier")
            if r.get("name") in columns:
                # A related record's text form holds its columns and its
                # relations side by side.
                fault(rw, "relation name is also a column name (text forms)")
            if r.get("name") in rel_names:
                fault(rw, "relation described twice")
            rel_names.add(r.get("name"))
            shape = r.get("shape")
            if shape not in SHAPES:
                fault(rw, f"unknown shape {shape!r}")
                continue
            other = by_name.get(r.get("other"))
            if other is None:
                fault(rw, f"other table {r.get('other')!r} is not described in this file")
                continue
            other_columns = {c["name"]: c for c in other.get("columns", [])}
            fk_end = SHAPES[shape].key
            if fk_end == "this":
                fk = columns.get(r.get("column"))
                if fk is None:
                    fault(rw, "foreign-key column is no column of the table")
                elif bool(fk.get("nullable")) != SHAPES[shape].nullable:
                    fault(rw, "the shape does not match the foreign key's nullability")
                if r.get("referenced") not in other_columns:
                    fault(rw, "referenced column is no column of the other table")
            elif fk_end == "other":
                fk = other_columns.get(r.get("column"))
                if fk is None:
                    fault(rw, "foreign-key column is no column of the other table")
                elif bool(fk.get("nullable")) != SHAPES[shape].nullable:
                    fault(rw, "the shape does not match the foreign key's nullability")
                if r.get("referenced") not in columns:
                    fault(rw, "referenced column is no column of the table")
            else:
                link = link_names.get(r.get("link"))
                if link is None:
                    fault(rw, f"link table {r.get('link')!r} is not described")
                else:
                    for key in ("link_column", "link_other_column"):
                        if r.get(key) not in link:
                            fault(rw, f"{key} is no column of the link table")
                if r.get("referenced") not in columns:
                    fault(rw, "referenced column is no column of the table")
            if "query" not in other.get("capabilities", []):
                fault(rw, "the other table has no query starter for the relation query")
            if fk_end == "this":
                pair = (columns.get(r.get("column")), other_columns.get(r.get("referenced")))
            elif fk_end == "other":
                pair = (other_columns.get(r.get("column")), columns.get(r.get("referenced")))
            else:
                pair = (None, None)
            if all(pair) and pair[0].get("kind") != pair[1].get("kind"):
                fault(rw, "the foreign key and the column it refers to differ in kind")
            for member in relation_members(r):
                if member in columns_fields(t) or member in MEMBERS:
                    fault(rw, f"member {member} collides with a field or member of the record")
            back = [b for b in other.get("relations", []) if b.get("name") == r.get("back")]
            if not back:
                fault(rw, f"back-reference {r.get('back')!r} is no relation of {other['name']!r}")
            elif back[0].get("shape") != SHAPES[shape].opposite or back[0].get("back") != r.get("name"):
                fault(rw, "the back-reference does not point back with the opposite shape")
    return by_name


def columns_fields(t):
    return {c.get("field") for c in t.get("columns", [])}


def relation_members(r):
    """The record's members for a relation, by shape."""
    name = r.get("name", "")
    return [f"Get{name}", name] + [f"{w}{name}" for w in SHAPES[r["shape"]].writers]


def is_to_one(r):
    return SHAPES[r["shape"]].key == "this"


def other_names(ns, by_name, r):
    """(record type, list type, query type) of the relation's other table."""
    o = by_name[r["other"]]["record"]
    return f"::{ns}::{o}", f"::{ns}::{o}Slice", f"::{ns}::{lower_first(o)}Query"


def relation_result(ns, by_name, r):
    """The type a relation's getters give: the related record or its list."""
    orec, oslice, _ = other_names(ns, by_name, r)
    return f"std::shared_ptr<{orec}>" if is_to_one(r) else oslice


MODS = "const std::vector<::rv::db::QueryMod>& mods"


def relation_decls(t, by_name, ns):
    rec_name = f"::{ns}::{t['record']}"
    out = []
    for r in t.get("relations", []):
        name = r["name"]
        orec, oslice, oquery = other_names(ns, by_name, r)
        out.append(f"  // Relation {name} (server/db/relations.h). The static Get{name} takes")
        out.append("  // the record's reference: an absent record gives nothing or an empty list.")
        result = relation_result(ns, by_name, r)
        out.append(f"  {result} Get{name}() const;")
        out.append(f"  static {result} Get{name}(const std::shared_ptr<const {rec_name}>& record);")
        out.append(f"  {oquery} {name}({MODS} = {{}}) const;")
        out += writer_lines(r, "decl", orec=orec, oslice=oslice)
    return out


def relation_defs(t, by_name, ns):
    rec, alias = t["record"], lower_first(t["record"])
    tab = f"k{rec}Table"
    out = []
    for i, r in enumerate(t.get("relations", [])):
        name = r["name"]
        orec, oslice, oquery = other_names(ns, by_name, r)
        result = relation_result(ns, by_name, r)
        none = "nullptr" if is_to_one(r) else f"{oslice}{{}}"
        field = f"{name}.Get()" if is_to_one(r) else f"::rv::db::Records({name})"
        out += [f"{result} {alias}R::Get{name}() const {{ return {field}; }}",
                f"{result} {alias}R::Get{name}(const std::shared_ptr<const ::{ns}::{alias}R>& r) {{",
                f"  return r ? r->Get{name}() : {none};",
                "}",
                f"{result} {rec}::Get{name}() const {{ return R ? R->Get{name}() : {none}; }}",
                f"{result} {rec}::Get{name}(const std::shared_ptr<const ::{ns}::{rec}>& record) {{",
                f"  return record ? record->Get{name}() : {none};",
                "}"]
        out += [f"{oquery} {rec}::{name}({MODS}) const {{",
                f"  return {oquery}(::rv::db::RelationQuery({tab}, {i}, this, mods));",
                "}"]
        out += writer_lines(r, "defn", rec=rec, orec=orec, oslice=oslice, tab=tab, i=i)
    return out


def loader_defs(t, ns):
    """The loaders of a table's L record: templates over the target type."""
    rec, alias = t["record"], lower_first(t["record"])
    out = []
    for i, r in enumerate(t.get("relations", [])):
        out += ["template <typename T>",
                f"::rv::Result<void> {alias}L::Load{r['name']}({CTX}, bool single, const T& target,",
                f"    {MODS}) const {{",
                f"  return ::rv::db::LoadRelation(::rv::db::TableOf<::{ns}::{rec}>(), {i}, ctx, ex, single,",
                f"      ::rv::db::ResolveTarget<::{ns}::{rec}>(single, target), mods);",
                "}"]
    return out


def cpp_type(c):
    plain, nullable, _ = KINDS[c["kind"]]
    return nullable if c.get("nullable") else plain


def key_column(t):
    return next(c for c in t["columns"] if c.get("key"))


def key_param(t):
    c = key_column(t)
    return "const std::string& key" if c["kind"] == "text" else f"{cpp_type(c)} key"


def member_decls(t):
    rec = t["record"]
    out = [
        f"  // The operations on one record; see server/db/ops.h.",
        f"  ::rv::Result<void> Insert({CTX}, const ::rv::db::ColumnChoice& columns);",
        f"  ::rv::db::Outcome<int64_t> Update({CTX}, const ::rv::db::ColumnChoice& columns);",
        f"  ::rv::Result<void> Upsert({CTX}, bool update_on_conflict,",
        f"                            const std::vector<std::string>& conflict,",
        f"                            const ::rv::db::ColumnChoice& update,",
        f"                            const ::rv::db::ColumnChoice& insert,",
        f"                            const std::vector<::rv::db::UpsertOptionFunc>& options = {{}});",
        f"  ::rv::Result<int64_t> Delete({CTX});",
        f"  ::rv::Result<void> Reload({CTX});",
        f"  ::rv::Result<bool> Exists({CTX}) const;",
    ]
    for h, _ in HOOKS:
        out.append(f"  ::rv::Result<void> do{h}Hooks({CTX});")
    out += text_form_decls()
    return out


def text_form_decls():
    return [
        "  // The JSON, TOML and YAML forms of the columns and of the loaded",
        "  // relations; see server/db/text_forms.h.",
        "  ::rv::Result<std::string> ToText(::rv::db::TextForm form) const;",
        "  ::rv::Result<void> FromText(::rv::db::TextForm form, std::string_view text);",
        "  ::rv::Result<std::string> RelationsToText(::rv::db::TextForm form) const;",
        "  ::rv::Result<void> RelationsFromText(::rv::db::TextForm form, std::string_view text);",
    ]


def text_form_defs(rec, tab):
    form = "::rv::db::TextForm form"
    return [
        f"::rv::Result<std::string> {rec}::ToText({form}) const {{",
        f"  return ::rv::db::RecordToText({tab}, this, form);",
        "}",
        f"::rv::Result<void> {rec}::FromText({form}, std::string_view text) {{",
        f"  return ::rv::db::RecordFromText({tab}, this, form, text);",
        "}",
        f"::rv::Result<std::string> {rec}::RelationsToText({form}) const {{",
        f"  return ::rv::db::RelationsToText({tab}, this, form);",
        "}",
        f"::rv::Result<void> {rec}::RelationsFromText({form}, std::string_view text) {{",
        f"  return ::rv::db::RelationsFromText({tab}, this, form, text);",
        "}",
    ]


def free_decls(t, ns):
    rec, alias, plural = t["record"], lower_first(t["record"]), t["plural"]
    caps = set(t.get("capabilities", []))
    out = [f"::rv::db::Outcome<std::shared_ptr<::{ns}::{rec}>> Find{rec}(",
           f"    {CTX}, {key_param(t)}, const std::vector<::rv::db::SqlFragment>& columns = {{}});",
           f"::rv::Result<bool> {rec}Exists({CTX}, {key_param(t)});"]
    if "query" in caps:
        out += [
            f"// A query on {t['name']}, run by one of its finishers.",
            f"class {alias}Query {{",
            " public:",
            f"  {alias}Query();  // holds no query",
            f"  explicit {alias}Query(::rv::db::Query q);",
            f"  ::rv::db::Outcome<std::shared_ptr<::{ns}::{rec}>> One({CTX});",
            f"  ::rv::db::Outcome<::{ns}::{rec}Slice> All({CTX});",
            f"  ::rv::Result<int64_t> Count({CTX});",
            f"  ::rv::Result<bool> Exists({CTX});",
            f"  ::rv::Result<int64_t> UpdateAll({CTX}, const ::rv::db::M& changes);",
            f"  ::rv::Result<int64_t> DeleteAll({CTX});",
            *held_query_decls(t, ns),
            "  ::rv::db::QueryObject& Object() { return q_; }",
            "",
            " private:",
            "  ::rv::db::QueryObject q_;",
            "};",
            f"{alias}Query {plural}(const std::vector<::rv::db::QueryMod>& mods = {{}});",
        ]
    if "list" in caps:
        out += [
            f"::rv::Result<int64_t> UpdateAll(const ::{ns}::{rec}Slice& list, {CTX},",
            "                                const ::rv::db::M& changes);",
            f"::rv::Result<int64_t> DeleteAll(const ::{ns}::{rec}Slice& list, {CTX});",
            f"::rv::Result<void> ReloadAll(::{ns}::{rec}Slice& list, {CTX});",
        ]
    return out


def held_query_decls(t, ns):
    """The held query's own operations of a query type (see QueryObject)."""
    rec = t["record"]
    return [
        f"  ::rv::Result<std::unique_ptr<::rv::sql::Rows>> Query({CTX});",
        f"  ::rv::Result<std::unique_ptr<::rv::sql::Rows>> QueryRow({CTX});",
        f"  ::rv::Result<::rv::sql::ExecResult> Exec({CTX});",
        f"  ::rv::Result<void> Bind({CTX}, ::{ns}::{rec}& record);",
        f"  ::rv::Result<void> Bind({CTX}, ::{ns}::{rec}Slice& list);",
    ]


def held_query_defs(t):
    rec, q = t["record"], f"{lower_first(t['record'])}Query"
    rows = "::rv::Result<std::unique_ptr<::rv::sql::Rows>>"
    return [
        f"{rows} {q}::Query({CTX}) {{ return q_.Query(ctx, ex); }}",
        f"{rows} {q}::QueryRow({CTX}) {{ return q_.QueryRow(ctx, ex); }}",
        f"::rv::Result<::rv::sql::ExecResult> {q}::Exec({CTX}) {{ return q_.Exec(ctx, ex); }}",
        f"::rv::Result<void> {q}::Bind({CTX}, {rec}& record) {{",
        "  return q_.Bind(ctx, ex, &record);",
        "}",
        f"::rv::Result<void> {q}::Bind({CTX}, {rec}Slice& list) {{",
        "  return ::rv::db::AssignList(q_.BindAll(ctx, ex), list);",
        "}",
    ]


def member_defs(t, ns):
    rec, alias, plural = t["record"], lower_first(t["record"]), t["plural"]
    tab = f"k{rec}Table"
    caps = set(t.get("capabilities", []))
    out = [
        f"::rv::Result<void> {rec}::Insert({CTX}, const ::rv::db::ColumnChoice& columns) {{",
        f"  return ::rv::db::InsertRecord({tab}, ctx, ex, this, columns);",
        "}",
        f"::rv::db::Outcome<int64_t> {rec}::Update({CTX}, const ::rv::db::ColumnChoice& columns) {{",
        f"  return ::rv::db::UpdateRecord({tab}, ctx, ex, this, columns);",
        "}",
        f"::rv::Result<void> {rec}::Upsert({CTX}, bool update_on_conflict,",
        "    const std::vector<std::string>& conflict, const ::rv::db::ColumnChoice& update,",
        "    const ::rv::db::ColumnChoice& insert,",
        "    const std::vector<::rv::db::UpsertOptionFunc>& options) {",
        f"  return ::rv::db::UpsertRecord({tab}, ctx, ex, this, update_on_conflict, conflict, update,",
        "                                insert, options);",
        "}",
        f"::rv::Result<int64_t> {rec}::Delete({CTX}) {{",
        f"  return ::rv::db::DeleteRecord({tab}, ctx, ex, this);",
        "}",
        f"::rv::Result<void> {rec}::Reload({CTX}) {{",
        f"  return ::rv::db::ReloadRecord({tab}, ctx, ex, this);",
        "}",
        f"::rv::Result<bool> {rec}::Exists({CTX}) const {{",
        f"  return ::rv::db::RecordExists({tab}, ctx, ex, ::rv::db::KeyValues({tab}, this).front());",
        "}",
    ]
    for h, point in HOOKS:
        out += [f"::rv::Result<void> {rec}::do{h}Hooks({CTX}) {{",
                f"  return ::rv::db::RunHooks({tab}, ::rv::db::HookPoint::{point}, ctx, ex, this);",
                "}"]
    out += text_form_defs(rec, tab)
    out += [
        f"::rv::db::Outcome<std::shared_ptr<{rec}>> Find{rec}(",
        f"    {CTX}, {key_param(t)}, const std::vector<::rv::db::SqlFragment>& columns) {{",
        f"  return ::rv::db::Typed<{rec}>(",
        f"      ::rv::db::FindRecord({tab}, ctx, ex, ::rv::db::Arg(key), columns));",
        "}",
        f"::rv::Result<bool> {rec}Exists({CTX}, {key_param(t)}) {{",
        f"  return ::rv::db::RecordExists({tab}, ctx, ex, ::rv::db::Arg(key));",
        "}",
    ]
    if "query" in caps:
        q = f"{alias}Query"
        out += [
            f"{q}::{q}() : q_({tab}) {{}}",
            f"{q}::{q}(::rv::db::Query q) : q_({tab}, std::move(q)) {{}}",
            f"::rv::db::Outcome<std::shared_ptr<{rec}>> {q}::One({CTX}) {{",
            f"  return ::rv::db::Typed<{rec}>(q_.One(ctx, ex));",
            "}",
            f"::rv::db::Outcome<{rec}Slice> {q}::All({CTX}) {{",
            f"  return ::rv::db::Typed<{rec}>(q_.All(ctx, ex));",
            "}",
            f"::rv::Result<int64_t> {q}::Count({CTX}) {{ return q_.Count(ctx, ex); }}",
            f"::rv::Result<bool> {q}::Exists({CTX}) {{ return q_.Exists(ctx, ex); }}",
            f"::rv::Result<int64_t> {q}::UpdateAll({CTX}, const ::rv::db::M& changes) {{",
            "  return q_.UpdateAll(ctx, ex, changes);",
            "}",
            f"::rv::Result<int64_t> {q}::DeleteAll({CTX}) {{ return q_.DeleteAll(ctx, ex); }}",
            *held_query_defs(t),
            f"{q} {plural}(const std::vector<::rv::db::QueryMod>& mods) {{",
            f"  return {q}(::rv::db::TableQuery({tab}, mods));",
            "}",
        ]
    if "list" in caps:
        out += [
            f"::rv::Result<int64_t> UpdateAll(const {rec}Slice& list, {CTX},",
            "                                const ::rv::db::M& changes) {",
            f"  return ::rv::db::SliceUpdateAll({tab}, ctx, ex, ::rv::db::Pointers(list), changes);",
            "}",
            f"::rv::Result<int64_t> DeleteAll(const {rec}Slice& list, {CTX}) {{",
            f"  return ::rv::db::SliceDeleteAll({tab}, ctx, ex, ::rv::db::Pointers(list));",
            "}",
            f"::rv::Result<void> ReloadAll({rec}Slice& list, {CTX}) {{",
            f"  if (list.empty()) return {{}};",
            f"  return ::rv::db::AssignList(",
            f"      ::rv::db::SliceReloadAll({tab}, ctx, ex, ::rv::db::Pointers(list)), list);",
            "}",
        ]
    return out


def relation_field(ns, by_name, r):
    other = f"::{ns}::{by_name[r['other']]['record']}"
    if is_to_one(r):
        return f"::rv::db::Link<{other}> {r['name']};"
    return f"::rv::db::LinkList<{other}> {r['name']};"


def header(tables, by_name, ns, registry, source_name):
    out = [f"// Generated by gen_tables.py from {source_name}; do not edit.",
           "#pragma once", "",
           "#include <cstdint>", "#include <memory>", "#include <optional>", "#include <span>",
           "#include <string>", "#include <string_view>", "#include <vector>", "",
           '#include "base/context.h"', '#include "base/error.h"', '#include "base/time.h"',
           '#include "server/db/columns.h"', '#include "server/db/link.h"',
           '#include "server/db/ops.h"', '#include "server/db/query.h"',
           '#include "server/db/record.h"', '#include "server/db/relations.h"', '#include "server/db/sql_fragment.h"',
           '#include "server/db/text_forms.h"',
           '#include "sql/executor.h"',
           "", f"namespace {ns} {{", ""]
    for t in tables:
        out.append(f"struct {t['record']};")
        if "query" in t.get("capabilities", []):
            out.append(f"class {lower_first(t['record'])}Query;")
    out.append("")
    for t in tables:
        rec, alias = t["record"], lower_first(t["record"])
        out.append(f"using {rec}Slice = std::vector<std::shared_ptr<::{ns}::{rec}>>;")
    out.append("")
    for t in tables:
        rec, alias = t["record"], lower_first(t["record"])
        out.append(f"// The loaded relations of a {rec} record; absent until one is loaded or set.")
        out.append(f"struct {alias}R {{")
        for r in t.get("relations", []):
            out.append("  " + relation_field(ns, by_name, r))
        for r in t.get("relations", []):
            out.append(f"  {relation_result(ns, by_name, r)} Get{r['name']}() const;")
        if t.get("relations"):
            out.append("  // The same through the reference a record holds in R: nothing, or an")
            out.append("  // empty list, when the R is absent.")
        for r in t.get("relations", []):
            result = relation_result(ns, by_name, r)
            out.append(f"  static {result} Get{r['name']}(const std::shared_ptr<const ::{ns}::{alias}R>& r);")
        out.append(f"  static std::shared_ptr<::{ns}::{alias}R> NewStruct() {{")
        out.append(f"    return std::make_shared<::{ns}::{alias}R>();")
        out.append("  }")
        out.append("};")
        out.append(f"// The loader record of a {rec} record: holds no data; its loaders take")
        out.append("// the target of server/db/relations.h ResolveTarget.")
        out.append(f"struct {alias}L {{")
        for r in t.get("relations", []):
            out.append("  template <typename T>")
            out.append(f"  ::rv::Result<void> Load{r['name']}({CTX}, bool single, const T& target,")
            out.append(f"                                {MODS} = {{}}) const;")
        out.append("};")
        out.append("")
        out.append(f"// A row of {t['name']}.")
        out.append(f"struct {rec} : ::rv::db::SharedRecord {{")
        for c in t["columns"]:
            out.append(f"  {cpp_type(c)} {c['field']}{{}};")
        out.append(f"  std::shared_ptr<::{ns}::{alias}R> R;")
        out.append(f"  ::{ns}::{alias}L L;")
        out.append("")
        out.append("  // The columns, for select lists and clauses (server/db/sql_fragment.h).")
        out.append("  struct col {")
        for c in t["columns"]:
            out.append(f"    static constexpr ::rv::db::ColumnName {column_constant(c['name'])}{{{cstr(c['name'])}}};")
        out.append("  };")
        out.append("")
        out.extend(member_decls(t))
        out.extend(relation_decls(t, by_name, ns))
        out.append("};")
        out.append("")
        out.extend(free_decls(t, ns))
        out.append("")
    out.append(f"// The tables of {source_name} in byte order of their names.")
    out.append(f"std::span<const ::rv::db::TableDesc* const> {registry}();")
    out.append("")
    out.append(f"}}  // namespace {ns}")
    out.append("")
    out.append("namespace rv::db {")
    for t in tables:
        out.append(f"template <>\nstruct RecordTraits<::{ns}::{t['record']}> {{")
        out.append("  static const TableDesc& Table();")
        out.append("};")
    out.append("}  // namespace rv::db")
    out.append("")
    out.append(f"namespace {ns} {{")
    for t in tables:
        out.extend(loader_defs(t, ns))
    out.append(f"}}  // namespace {ns}")
    out.append("")
    return "\n".join(out)


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def int_span(name, values, out):
    if not values:
        return "std::span<const int>()"
    out.append(f"constexpr int {name}[] = {{{', '.join(str(v) for v in values)}}};")
    return name


def source(tables, by_name, ns, registry, include, source_name):
    out = [f"// Generated by gen_tables.py from {source_name}; do not edit.",
           f'#include "{include}"', "", "#include <cassert>", "", f"namespace {ns} {{",
           "namespace {", ""]
    for t in tables:
        out.append(f"extern const ::rv::db::TableDesc k{t['record']}Table;")
    out.append("")
    for t in tables:
        rec, alias = t["record"], lower_first(t["record"])
        cols = t["columns"]
        out.append(f"// {t['name']}")
        out.append(f"constexpr ::rv::db::ColumnDesc k{rec}Columns[] = {{")
        for c in cols:
            nullable = bool(c.get("nullable"))
            default = bool(c.get("default"))
            out.append(f"    {{{cstr(c['name'])}, {cstr(c['field'])}, "
                       f"::rv::db::ValueKind::{KINDS[c['kind']][2]}, "
                       f"{str(nullable).lower()}, {str(default).lower()}, "
                       f"{str(bool(c.get('key'))).lower()}}},")
        out.append("};")
        required = [i for i, c in enumerate(cols) if not c.get("nullable") and not c.get("default")]
        defaulted = [i for i, c in enumerate(cols) if c.get("nullable") or c.get("default")]
        keys = [i for i, c in enumerate(cols) if c.get("key")]
        t["_spans"] = (int_span(f"k{rec}Required", required, out),
                       int_span(f"k{rec}Defaulted", defaulted, out),
                       int_span(f"k{rec}Keys", keys, out))
        rels = t.get("relations", [])
        if rels:
            out.append(f"constexpr ::rv::db::RelationDesc k{rec}Relations[] = {{")
            for r in rels:
                fields = [cstr(r["name"]), f"::rv::db::RelationShape::{SHAPES[r['shape']].kind}",
                          cstr(r.get("column", "")), cstr(r["other"]), cstr(r["referenced"]),
                          cstr(r["back"]), cstr(r.get("link", "")),
                          cstr(r.get("link_column", "")), cstr(r.get("link_other_column", "")),
                          f"&k{by_name[r['other']]['record']}Table"]
                out.append(f"    {{{', '.join(fields)}}},")
            out.append("};")
            t["_relations"] = f"k{rec}Relations"
        else:
            t["_relations"] = "std::span<const ::rv::db::RelationDesc>()"
        out.append(f"::rv::db::FieldRef {rec}Field(void* record, int index) {{")
        out.append(f"  auto* r = static_cast<::{ns}::{rec}*>(record);")
        out.append("  switch (index) {")
        for i, c in enumerate(cols):
            out.append(f"    case {i}: return &r->{c['field']};")
        out.append("  }")
        out.append("  assert(false && \"column index out of range\");")
        out.append(f"  return &r->{cols[0]['field']};")
        out.append("}")
        out.append(f"std::shared_ptr<void> Make{rec}() {{ return std::make_shared<::{ns}::{rec}>(); }}")
        out.append(f"void Assign{rec}(void* to, const void* from) {{")
        out.append(f"  *static_cast<::{ns}::{rec}*>(to) = *static_cast<const ::{ns}::{rec}*>(from);")
        out.append("}")
        out.append(f"void* Loaded{rec}(void* record, ::rv::db::WhenAbsent absent) {{")
        out.append(f"  auto* r = static_cast<::{ns}::{rec}*>(record);")
        out.append(f"  if (!r->R && absent == ::rv::db::WhenAbsent::kCreate) r->R = ::{ns}::{alias}R::NewStruct();")
        out.append("  return r->R.get();")
        out.append("}")
        out.append(f"::rv::db::RelationSlot {rec}Slot([[maybe_unused]] void* loaded, int relation) {{")
        if rels:
            out.append(f"  auto* l = static_cast<::{ns}::{alias}R*>(loaded);")
            out.append("  switch (relation) {")
            for i, r in enumerate(rels):
                out.append(f"    case {i}: return ::rv::db::RelationSlot(l->{r['name']});")
            out.append("  }")
        out.append("  assert(false && \"relation index out of range\");")
        out.append("  (void)relation;")
        out.append("  return {};")
        out.append("}")
        out.append(f"const ::rv::db::SharedRecord& {rec}Base(const void* record) {{")
        out.append(f"  return *static_cast<const ::{ns}::{rec}*>(record);")
        out.append("}")
        out.append(f"::rv::db::TableState {alias}_state;")
        caps = set(t.get("capabilities", []))
        required_span, defaulted_span, keys_span = t["_spans"]
        out.append(f"const ::rv::db::TableDesc k{rec}Table = {{")
        out.append(f"    .table = {cstr(t['name'])},")
        out.append(f"    .record = {cstr(rec)},")
        out.append(f"    .alias = {cstr(alias)},")
        out.append(f"    .plural = {cstr(t['plural'])},")
        out.append(f"    .slice = {cstr(rec + 'Slice')},")
        out.append(f"    .query = {cstr(alias + 'Query')},")
        out.append(f"    .columns = k{rec}Columns,")
        out.append(f"    .required = {required_span},")
        out.append(f"    .defaulted = {defaulted_span},")
        out.append(f"    .keys = {keys_span},")
        out.append(f"    .capabilities = {{.query = {str('query' in caps).lower()}, "
                   f".list = {str('list' in caps).lower()}}},")
        out.append(f"    .relations = {t['_relations']},")
        out.append(f"    .field = &{rec}Field,")
        out.append(f"    .make = &Make{rec},")
        out.append(f"    .assign = &Assign{rec},")
        out.append(f"    .loaded = &Loaded{rec},")
        out.append(f"    .slot = &{rec}Slot,")
        out.append(f"    .base = &{rec}Base,")
        out.append(f"    .state = &{alias}_state,")
        out.append("};")
        out.append("")
    ordered = sorted(tables, key=lambda t: t["name"].encode())
    out.append("constexpr const ::rv::db::TableDesc* kRegistered[] = {")
    for t in ordered:
        out.append(f"    &k{t['record']}Table,")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append(f"std::span<const ::rv::db::TableDesc* const> {registry}() {{ return kRegistered; }}")
    out.append("")
    for t in tables:
        out.extend(member_defs(t, ns))
        out.extend(relation_defs(t, by_name, ns))
        out.append("")
    out.append(f"}}  // namespace {ns}")
    out.append("")
    for t in tables:
        out.append(f"const ::rv::db::TableDesc& ::rv::db::RecordTraits<::{ns}::{t['record']}>::Table() {{")
        out.append(f"  return ::{ns}::k{t['record']}Table;")
        out.append("}")
    out.append("")
    return "\n".join(out)


def members_table(tables, by_name, ns, include, function, source_name):
    """The test-only table of every relation's members (support/relation_members.h),
    each entry a set of lambdas that cast at the edge and call the named member."""
    mods = "const std::vector<::rv::db::QueryMod>& mods"
    out = [f"// Generated by gen_tables.py from {source_name}; do not edit. Tests only.",
           f'#include "{include}"', '#include "support/relation_members.h"', "",
           "namespace rv::test_support {", "namespace {", "",
           "constexpr RelationMembers kMembers[] = {"]
    for t in tables:
        rec = f"::{ns}::{t['record']}"
        loader = f"::{ns}::{lower_first(t['record'])}L"
        for i, r in enumerate(t.get("relations", [])):
            name = r["name"]
            orec = f"::{ns}::{by_name[r['other']]['record']}"
            out.append(f"    // {t['name']}.{name}")
            out.append("    {")
            out.append(f"        .table = &::rv::db::TableOf<{rec}>,")
            out.append(f"        .relation = {i},")
            alias_r = f"::{ns}::{lower_first(t['record'])}R"
            # The related records, untyped: of a record, of its R, of its reference.
            for member, arg, call in (
                    ("get", "const void* r", f"static_cast<const {rec}*>(r)->Get{name}()"),
                    ("get_of_r", "const void* r", f"{alias_r}::Get{name}(static_cast<const {rec}*>(r)->R)"),
                    ("get_of_record", "const std::shared_ptr<void>& r",
                     f"{rec}::Get{name}(std::static_pointer_cast<const {rec}>(r))")):
                out.append(f"        .{member} = []({arg}) -> std::vector<std::shared_ptr<void>> {{")
                if is_to_one(r):
                    out += [f"          auto p = {call};",
                            "          if (!p) return {};",
                            "          return {p};"]
                else:
                    out.append(f"          return ::rv::db::Untyped({call});")
                out.append("        },")
            out += [f"        .query = [](const void* r, {mods}) -> ::rv::db::QueryObject {{",
                    f"          auto q = static_cast<const {rec}*>(r)->{name}(mods);",
                    "          return q.Object();",
                    "        },",
                    f"        .load_single = []({CTX}, const std::shared_ptr<void>& r, {mods}) {{",
                    f"          return {loader}{{}}.Load{name}(ctx, ex, true, std::static_pointer_cast<{rec}>(r), mods);",
                    "        },",
                    f"        .load_list = []({CTX}, {MANY} list, {mods}) {{",
                    f"          const auto typed = ::rv::db::TypedList<{rec}>(list);",
                    f"          return {loader}{{}}.Load{name}(ctx, ex, false, &typed, mods);",
                    "        },"]
            out += writer_lines(r, "entry", qrec=rec, orec=orec)
            out.append("    },")
    out += ["};", "", "}  // namespace", "",
            f"std::span<const RelationMembers> {function}() {{ return kMembers; }}", "",
            "}  // namespace rv::test_support", ""]
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("schema")
    p.add_argument("header")
    p.add_argument("source")
    p.add_argument("--include", required=True, help="how the source includes the header")
    p.add_argument("--namespace", required=True)
    p.add_argument("--registry", required=True, help="name of the registry function")
    p.add_argument("--relation-members", help="also write the tests' table of relation members")
    p.add_argument("--relation-members-function", default="RelationMembersOfTables",
                   help="name of the function returning that table")
    a = p.parse_args()
    try:
        tables, links = load(a.schema)
    except (OSError, tomllib.TOMLDecodeError) as e:
        sys.exit(f"gen_tables.py: {a.schema}: {e}")
    by_name = check(tables, links)
    if faults:
        for f in faults:
            print(f"gen_tables.py: {a.schema}: {f}", file=sys.stderr)
        sys.exit(1)
    name = a.schema.rsplit("/", 1)[-1]
    texts = {a.header: header(tables, by_name, a.namespace, a.registry, name),
             a.source: source(tables, by_name, a.namespace, a.registry, a.include, name)}
    if a.relation_members:
        texts[a.relation_members] = members_table(tables, by_name, a.namespace, a.include,
                                                  a.relation_members_function, name)
    for path, text in texts.items():
        # Rewrite only what changed, so that an edit elsewhere in the
        # description rebuilds no more than it must.
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
