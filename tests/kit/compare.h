// Comparison of a database with the model, and the verifier's verdict on a
// database or a file image, as text: empty when they agree or it is sound.
#pragma once

#include <memory>
#include <string>

#include "kit/memoryfile.h"
#include "kit/model.h"
#include "store/database.h"

namespace vt {

// "" when the working state of db equals the model, else the first difference.
std::string compareWithModel(dbDatabase& db, const Model& model);

// Formatted verifier problems of db's committed state ("" when none), index
// trees checked too.
std::string verifyDb(dbDatabase& db, bool betweenTransactions = true);
// The same for a file image no database has open.
std::string verifyImage(const std::shared_ptr<dbMemoryImage>& image, bool betweenTransactions);
// The same for the working state of db, in the middle of a transaction
// too: every index tree sound and every page object part of one, and what
// the working root reaches live.
std::string verifyWorking(dbDatabase& db);

}  // namespace vt
