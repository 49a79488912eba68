/*
 * Rewrites one adapter row inside model::WithDb: all rows are read, the first with a matching name
 * is changed, and it is written back.
 */
#include "support/model_edit.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/model/model.h"

void ChangeAdapter(const std::string& name,
                   const std::function<void(plat::model::AdapterRow&)>& change) {
    namespace model = plat::model;
    // ASSERT_EQ returns from this void function on failure.
    ASSERT_EQ(model::WithDb(true,
                            [&](sqlite3* db) {
                                std::vector<model::AdapterRow> rows;
                                // A read error is passed out as is and fails the assertion.
                                if (plat::WinError e = model::ReadAdapters(db, rows)) return e;
                                for (model::AdapterRow& row : rows) {
                                    if (row.name != name) continue;
                                    change(row);
                                    // Only the first row with the name is changed; the lambda
                                    // returns at once.
                                    return model::PutAdapter(db, row);
                                }
                                // No match yields ERROR_FILE_NOT_FOUND, which fails the assertion.
                                return plat::ERROR_FILE_NOT_FOUND;
                            }),
              plat::ERROR_SUCCESS);
}
