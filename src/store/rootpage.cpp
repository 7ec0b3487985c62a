#include "store/rootpage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "os/file.h"
#include "os/readertable.h"

// Page aligned, so that the page may be written unbuffered.
dbRootPage::dbRootPage() {
    void* p = aligned_alloc(dbPageSize, dbPageSize);
    if (!p) throw std::bad_alloc();
    memset(p, 0, dbPageSize);
    head = static_cast<dbHeader*>(p);
}

dbRootPage::~dbRootPage() { ::free(head); }

void dbRootPage::clear() { memset(head, 0, dbPageSize); }

int dbRootPage::write(dbFile& file) const {
    if (!readers) return file.write(0, head, dbPageSize);
    readers->beginHeaderWrite();
    // Every commit flips curr, and so does the undo of one: a flip is a
    // change of the committed root, which readers must read anew.
    if (head->curr != writtenCurr) {
        readers->countSwitch();
        writtenCurr = head->curr;
    }
    int rc = file.write(0, head, dbPageSize);
    writtenVersion = readers->endHeaderWrite();
    return rc;
}

int dbRootPage::writeAndFlush(dbFile& file) const {
    int rc = write(file);
    return rc != 0 ? rc : file.flush();
}

int dbRootPage::read(dbFile& file) {
    int rc = file.read(0, head, dbPageSize);
    writtenCurr = head->curr;  // as the file has it
    return rc;
}

int dbRootPage::writeSwitched(dbFile& file, const dbCommitTrailer* trailer) {
    if (trailer) trailer->write(head);
    int rc = write(file);
    if (trailer) dbCommitTrailer::clear(head);  // no other write of page 0 carries it
    return rc;
}
