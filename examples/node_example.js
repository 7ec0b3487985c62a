'use strict';
// A small library in a vilnor database, from Node.js: objects with fields,
// references between them, indices by title and year, a range query, a
// change committed, one rolled back, and the whole read back after a reopen.
//
//     NODE_PATH=build/node node examples/node_example.js FILE

const fs = require('fs');
const vilnor = require('vilnor');

function build(path) {
  const db = vilnor.open(path);
  const ada = db.create('Person', {name: 'Ada Lovelace', born: 1815});
  const charles = db.create('Person', {name: 'Charles Babbage', born: 1791});
  const books = [
    db.create('Book', {title: 'Sketch of the Analytical Engine', year: 1843, authors: [ada, charles],
                       notes: {A: 'operations', G: 'Bernoulli numbers'}}),
    db.create('Book', {title: 'On the Economy of Machinery and Manufactures', year: 1832, authors: [charles]}),
    db.create('Book', {title: 'Passages from the Life of a Philosopher', year: 1864, authors: [charles],
                       isbn: null, pages: 496}),
  ];
  const byTitle = db.createIndex('string');
  const byYear = db.createIndex('int', {unique: false});
  for (const book of books) {
    byTitle.set(book.title, book);
    byYear.set(book.year, book);
  }
  db.root = db.create('Library', {name: 'Analytical', books, byTitle, byYear});
  db.close();  // commits
}

function show(path) {
  const db = vilnor.open(path);
  const library = db.root;
  console.log(`${library.name} library, ${library.books.length} books`);
  for (const [title, book] of library.byTitle) {
    const authors = book.authors.map((a) => a.name).join(', ');  // read on first use
    console.log(`  ${title.padEnd(48)} ${book.year}  ${authors}`);
  }
  console.log('from 1830 to 1850:');
  for (const [year, book] of library.byYear.range({gte: 1830, lte: 1850})) console.log(`  ${year} ${book.title}`);

  // A change that is committed ...
  const sketch = library.byTitle.get('Sketch of the Analytical Engine');
  sketch.translatedBy = sketch.authors[0];
  db.commit();
  // ... and one that is rolled back.
  try {
    db.transaction(() => {
      sketch.year = 1999;
      throw new Error('not that year');
    });
  } catch (e) {
    console.log(`rolled back: ${e.message}`);
  }
  console.log(`after the rollback: ${sketch.year}, translated by ${sketch.translatedBy.name}`);
  db.close();
}

const path = process.argv[2] || 'node_example.vdb';
fs.rmSync(path, {force: true});
build(path);
show(path);
