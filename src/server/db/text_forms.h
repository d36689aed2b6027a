// The JSON, TOML and YAML forms of records, written once over TableDesc;
// each table's generated members (ToText, FromText, RelationsToText,
// RelationsFromText) forward here.
//
// A record's form holds its columns, keyed by column name, in column
// order (TOML writes a table's keys in byte order). Values:
// - text, integers and booleans as themselves; an int16 outside its range
//   and a number with a fraction are refused when read;
// - times as RFC 3339 text with their offset, in UTC where "±HH:MM" cannot
//   hold it (not whole minutes, a day or more; TOML also reads its own
//   offset date-times);
// - JSON columns as their bytes, whatever they hold (numbers of any size,
//   repeated keys, escapes, any depth): only blanks between tokens go, and
//   a document reads back as that compact text in every form. JSON writes
//   the document in place, laid out as the rest of the form (on one line
//   when deeper than 256 levels), and reads its value's bytes without
//   parsing them; YAML writes it as a tree where the tree reads back as the
//   same text, and else as its text tagged !json (an untagged text is a
//   document that is itself a JSON string); TOML, which has neither tags
//   nor null, always writes it as its text;
// - text arrays as arrays of texts.
// Left out of every form: absent nullable values (TOML has no null, so
// there is no other way in it; JSON and YAML leave them out likewise),
// text arrays without a list and the empty JSON text (not a document).
// Reading gives exactly the record the text describes: a column left out
// reads as its zero value (absent when nullable), and null reads as absent
// in a nullable column and as the document null in a non-null JSON column
// (a present document null in a nullable column thus reads back absent in
// JSON and YAML; TOML writes it as the text null, which reads back).
// Keys that are no column and keys given twice are refused, as are values of
// the wrong type, invalid times and malformed text; a failed read leaves the
// record as it was. YAML is written with every text double-quoted, so texts
// such as "true", "1", "null" and "" read back as texts (U+2028 and U+2029
// as the escapes "\L" and "\P"), a key too long for an implicit key as an
// explicit one; a plain scalar is read by the YAML core schema, and what
// aliases copy is bounded by the text's length.
//
// The relations form holds the record's loaded relations (R), keyed by
// relation name, every relation of R written: a to-one relation as its
// related record, or null when it holds none (left out in TOML, which has
// no null); a to-many relation as the list of its related records, [] when
// empty. A related record is written by its columns only, as its own form
// gives them: its R and L are left out, as every record's are. Reading
// makes a new record from the columns of every related record, held by a
// strong link. An absent R is written as an empty document.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/db/record.h"

namespace rv::db {

enum class TextForm { kJson, kToml, kYaml };

// "json", "toml", "yaml": the prefix of every error of the form.
std::string_view TextFormName(TextForm form);

// The record's columns in the form.
Result<std::string> RecordToText(const TableDesc& t, const void* record, TextForm form);
// Replaces the record's columns by those of the text; R and L are kept.
Result<void> RecordFromText(const TableDesc& t, void* record, TextForm form, std::string_view text);

// The record's loaded relations in the form; an empty document (an empty
// object or table) when R is absent.
Result<std::string> RelationsToText(const TableDesc& t, const void* record, TextForm form);
// Replaces the record's loaded relations by those of the text (R is made
// when absent); its columns are kept. The records it held before are left
// as they are.
Result<void> RelationsFromText(const TableDesc& t, void* record, TextForm form,
                               std::string_view text);

}  // namespace rv::db
