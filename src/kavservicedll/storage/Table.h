// The table layer's base: one small class per table of the service database yields the
// table's name, its CREATE statement, the INSERT OR REPLACE statement of the row it holds and
// the statements to run once after the table is first created. The helpers below build the
// SQL texts every table class shares.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

class CTable {
public:
    virtual ~CTable() = default;

    virtual std::string TableName() const = 0;
    // The full CREATE TABLE statement.
    virtual std::string CreateSql() const = 0;
    // An INSERT OR REPLACE statement for the row the object holds.
    virtual std::string RowSql() const = 0;
    // Statements to run once after the table has been created; empty for most tables.
    virtual std::string AfterCreateSql() const = 0;
    // Index statements to run once after the table has been created; empty for most tables.
    virtual std::string IndexSql() const = 0;

protected:
    CTable() = default;
    CTable(const CTable&) = default;
    CTable& operator=(const CTable&) = default;
};

// A text value as an SQL literal: between single quotes, every single quote inside doubled.
std::string SqlQuote(std::string_view text);
// A text value between single quotes as it is, for the few columns written without doubling.
std::string SqlQuoteAsIs(std::string_view text);

// A number in decimal between single quotes ('18').
template <std::integral T>
std::string SqlQuoteNumber(T value) {
    return "'" + std::to_string(value) + "'";
}

// "INSERT OR REPLACE INTO " + table + " (" + the columns, each followed by ", " but the last,
// which is followed by " " + ") VALUES (" + the values separated by ", " + closing.
std::string InsertOrReplaceSql(std::string_view table,
                               std::initializer_list<std::string_view> columns,
                               std::initializer_list<std::string_view> values,
                               std::string_view closing);

// Whether two CREATE statements define the same table as the upgrade sees it: only the
// characters A-Z, a-z, 0-9 and underscore count, without regard to letter case.
bool SameTableDefinition(std::string_view first, std::string_view second);
