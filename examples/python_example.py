"""A small library in a vilnor database, from Python: objects with fields,
references between them, an index by title, a range query, an update, a
rollback, and the whole thing read back after reopening.

    PYTHONPATH=build/python python3 examples/python_example.py FILE
"""

import os
import sys

import vilnor


def build(path):
    with vilnor.open(path) as db:  # commits when the block ends
        ada = db.new("Person", name="Ada Lovelace", born=1815)
        charles = db.new("Person", name="Charles Babbage", born=1791)
        books = [
            db.new("Book", title="Sketch of the Analytical Engine", year=1843, authors=[ada, charles],
                   notes={"A": "operations", "G": "Bernoulli numbers"}),
            db.new("Book", title="On the Economy of Machinery and Manufactures", year=1832, authors=[charles]),
            db.new("Book", title="Passages from the Life of a Philosopher", year=1864, authors=[charles],
                   isbn=None, pages=496),
        ]
        by_title = db.create_index(str)
        by_year = db.create_index(int, unique=False)
        for book in books:
            by_title[book["title"]] = book
            by_year[book["year"]] = book
        db.root = db.new("Library", name="Analytical", books=books, by_title=by_title, by_year=by_year)


def show(path):
    with vilnor.open(path) as db:
        library = db.root
        print("%s library, %d books" % (library["name"], len(library["books"])))
        for title, book in library["by_title"]:
            authors = ", ".join(a["name"] for a in book["authors"])  # read on first use
            print("  %-48s %d  %s" % (title, book["year"], authors))
        print("from 1830 to 1850:")
        for year, book in library["by_year"].range(1830, 1850):
            print("  %d %s" % (year, book["title"]))

        # A change through an Object is stored by the commit ...
        sketch = library["by_title"]["Sketch of the Analytical Engine"]
        sketch["translated_by"] = sketch["authors"][0]
        db.commit()
        # ... and one that is rolled back.
        sketch["year"] = 1999
        db.rollback()
        print("after the rollback: %d, translated by %s" % (sketch["year"], sketch["translated_by"]["name"]))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "python_example.vdb"
    if os.path.exists(path):
        os.remove(path)
    build(path)
    show(path)


if __name__ == "__main__":
    main()
