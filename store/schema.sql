-- The collector's store, schema version 1 (PRAGMA user_version = 1).
-- Each statement below stands exactly as SQLite keeps it in sqlite_schema.
-- Texts are UTF-8; times are UTC, 'YYYY-MM-DDTHH:MM:SSZ'.

CREATE TABLE question (
  id INTEGER PRIMARY KEY,
  site_id TEXT NOT NULL UNIQUE,  -- the site's identifier of the question
  address TEXT NOT NULL,
  title TEXT NOT NULL,
  first_seen TEXT NOT NULL,
  last_seen TEXT NOT NULL
);

CREATE TABLE keyword (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE
);

CREATE TABLE batch (
  id INTEGER PRIMARY KEY,
  started TEXT NOT NULL,
  ended TEXT  -- NULL: still running, or stopped without an end
);

-- One row per keyword of a batch's list; the row is its keyword run.
CREATE TABLE run (
  id INTEGER PRIMARY KEY,
  batch INTEGER NOT NULL REFERENCES batch,
  place INTEGER NOT NULL,  -- in the batch's keyword list, from 1
  keyword INTEGER NOT NULL REFERENCES keyword,
  started TEXT,  -- NULL: not started yet
  ended TEXT,
  ending TEXT CHECK (ending IN ('complete', 'with failures', 'interrupted')),  -- NULL while running
  UNIQUE (batch, place)
);

-- A question as one result page of a keyword run listed it.
CREATE TABLE sighting (
  run INTEGER NOT NULL REFERENCES run,
  pn INTEGER NOT NULL,  -- the result page's offset
  position INTEGER NOT NULL,  -- on that page, from 1
  question INTEGER NOT NULL REFERENCES question,
  keyword INTEGER NOT NULL REFERENCES keyword,  -- the run's, for lookups by keyword
  keyword_held INTEGER NOT NULL CHECK (keyword_held IN (0, 1)),  -- the question's page held the keyword
  listed INTEGER NOT NULL CHECK (listed IN (0, 1)),  -- written to the output
  seen TEXT NOT NULL,
  PRIMARY KEY (run, pn, position)
) WITHOUT ROWID;

CREATE INDEX sighting_by_keyword ON sighting (keyword, question);
