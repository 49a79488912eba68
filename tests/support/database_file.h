// Statements on an SQLite database file that another process owns, such as the service's
// Brisvault.db: one connection per call, so that the test holds nothing open while the owner
// starts and stops. The file must exist; it is never created here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Runs `sql` (one or more statements); the failure's text in `error`.
bool ExecSql(const std::filesystem::path& file, const std::string& sql, std::string& error);

// The first column of the first row `sql` yields (NULL as the empty text); none when there is
// no row or the statement fails.
std::optional<std::string> QueryText(const std::filesystem::path& file, const std::string& sql);
