// The syntax tree of one script of the dialect, as the parser builds it and the compiler reads
// it. Owned by the dialect engine; plain data, built and read by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qxdb::sql {

// Where a construct begins in the script, for error messages.
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

enum class TypeName : std::uint8_t {
  kInteger,
  kBigint,
  kDouble,
  kVarchar,
  kTimestamp,
  kBoolean,
  kAutoinc
};

struct TypeSpec {
  TypeName name = TypeName::kInteger;
  std::uint32_t length = 0;  // VARCHAR(n)
};

struct Select;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : std::uint8_t {
  kInteger,  // text: digits
  kFloat,    // text: as written
  kString,   // text: the value
  kNull,
  kBoolean,  // text: "true" / "false"
  kName,     // text: variable or column name (quoted names keep their case)
  kUnary,    // text: "-", "+" or "not"; args[0]
  kBinary,   // text: operator in lower case ("+", "and", "<=", ...); args[0], args[1]
  kCall,     // text: function name as written; args
  kCast,     // args[0] AS type
  kCurrentTimestamp,
  kSubquery,  // (SELECT ...): a scalar
  kExists,    // EXISTS (SELECT ...)
};

struct Expr {
  ExprKind kind;
  Pos at;
  std::string text;
  std::vector<ExprPtr> args;
  TypeSpec type;                     // kCast
  std::unique_ptr<Select> select;    // kSubquery, kExists
  std::uint32_t begin = 0, end = 0;  // byte range in the script: names unaliased columns
};

struct TableName {
  std::string name;  // as written, '#' included; quotes removed
  Pos at;
};

struct SelectItem {
  bool star = false;
  ExprPtr expr;
  std::string alias;  // empty: none
};

struct Select {
  Pos at;
  std::vector<SelectItem> items;
  std::optional<TableName> from;
  ExprPtr where;
};

struct ColumnDef {
  std::string name;
  TypeSpec type;
  bool notNull = false;
  bool primaryKey = false;
  Pos at;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;

enum class StmtKind : std::uint8_t {
  kDeclare,
  kSet,
  kWhile,
  kIf,
  kCreateTable,
  kDropTable,
  kInsert,
  kSelect
};

struct Stmt {
  StmtKind kind;
  Pos at;
  std::vector<std::string> names;  // kDeclare: variables; kInsert: columns
  TypeSpec type;                   // kDeclare
  ExprPtr expr;                    // kSet: value; kWhile, kIf: condition
  std::vector<StmtPtr> body;       // kWhile; kIf: THEN part
  std::vector<StmtPtr> elseBody;   // kIf
  TableName table;                 // kCreateTable, kDropTable, kInsert
  bool ifExists = false;           // kDropTable
  std::vector<ColumnDef> columns;  // kCreateTable
  std::vector<ExprPtr> values;     // kInsert
  std::unique_ptr<Select> select;  // kSelect
};

struct Script {
  std::optional<std::uint32_t> timeoutMs;  // the "#T n;" switch
  std::vector<StmtPtr> stmts;
};

}  // namespace qxdb::sql
