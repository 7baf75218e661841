-- The work of the four benchmark scripts in PL/pgSQL, statement for statement, for the
-- PostgreSQL side of bench/vs-postgres. @TABLE@ is the worker's table (speedtest1_1): it is
-- written into the text so that every statement is static SQL with a cached plan, as in qxdb.
-- Where qxdb commits each statement on its own (no explicit transaction), these commit after
-- each statement too. Current_TimeStamp is the wall clock at the statement: clock_timestamp().

CREATE OR REPLACE PROCEDURE processor_test(INOUT result double precision DEFAULT NULL)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamp;
  f bigint;
  counter integer;
BEGIN
  t := clock_timestamp();
  counter := 0;
  WHILE counter < 5000000 LOOP
    f := power(2, 30);
    counter := counter + 1;
  END LOOP;
  result := extract(epoch FROM clock_timestamp() - t);
END $$;

CREATE OR REPLACE PROCEDURE disk_write(INOUT result double precision DEFAULT NULL)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamp;
  m timestamp;
  ttotal double precision;
  mtotal double precision;
  counter integer;
BEGIN
  DROP TABLE IF EXISTS @TABLE@;
  COMMIT;
  m := clock_timestamp();
  CREATE TEMP TABLE speedtest_temp (
    customerID serial NOT NULL PRIMARY KEY,
    companyName varchar(40), address1 varchar(30), address2 varchar(30),
    city varchar(20), postalCode varchar(15), country varchar(20));
  COMMIT;
  counter := 0;
  WHILE counter < 165000 LOOP
    INSERT INTO speedtest_temp (companyName, address1, address2, city, postalCode, country)
      VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');
    COMMIT;
    counter := counter + 1;
  END LOOP;
  mtotal := extract(epoch FROM clock_timestamp() - m);
  t := clock_timestamp();
  CREATE TABLE @TABLE@ (
    customerID serial NOT NULL PRIMARY KEY,
    companyName varchar(40), address1 varchar(30), address2 varchar(30),
    city varchar(20), postalCode varchar(15), country varchar(20));
  COMMIT;
  counter := 0;
  WHILE counter < 165000 LOOP
    INSERT INTO @TABLE@ (companyName, address1, address2, city, postalCode, country)
      VALUES ('@TABLE@', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');
    COMMIT;
    counter := counter + 1;
  END LOOP;
  ttotal := extract(epoch FROM clock_timestamp() - t);
  result := ttotal - mtotal;
END $$;

CREATE OR REPLACE PROCEDURE disk_cache(INOUT result double precision DEFAULT NULL)
LANGUAGE plpgsql AS $$
DECLARE
  t timestamp;
  m timestamp;
  ttotal double precision;
  mtotal double precision;
  counter integer;
  r record;
BEGIN
  CREATE TEMP TABLE speedtest_temp (
    customerID serial NOT NULL PRIMARY KEY,
    companyName varchar(40), address1 varchar(30), address2 varchar(30),
    city varchar(20), postalCode varchar(15), country varchar(20));
  COMMIT;
  counter := 0;
  WHILE counter < 165000 LOOP
    INSERT INTO speedtest_temp (companyName, address1, address2, city, postalCode, country)
      VALUES ('TEST NAME', 'TEST ADDRESS', 'TEST ADDRESS', 'TEST CITY', 'TEST POSTCODE', 'TEST COUNTRY');
    COMMIT;
    counter := counter + 1;
  END LOOP;
  m := clock_timestamp();
  FOR r IN SELECT * FROM speedtest_temp LOOP
  END LOOP;
  COMMIT;
  mtotal := extract(epoch FROM clock_timestamp() - m);
  t := clock_timestamp();
  FOR r IN SELECT * FROM @TABLE@ LOOP
  END LOOP;
  COMMIT;
  ttotal := extract(epoch FROM clock_timestamp() - t);
  result := ttotal - mtotal;
END $$;

-- One pass of "Locking": the caller runs it in a transaction of its own (one CALL per pass).
CREATE OR REPLACE PROCEDURE locking_pass()
LANGUAGE plpgsql AS $$
DECLARE
  counter integer;
  innercounter integer;
  f bigint;
BEGIN
  counter := 0;
  WHILE counter < 250 LOOP
    innercounter := 0;
    INSERT INTO speedtest (companyName) VALUES ('TEST');
    WHILE innercounter < 250 LOOP
      f := power(2, 30);
      innercounter := innercounter + 1;
    END LOOP;
    INSERT INTO speedtest (companyName) VALUES ('TEST');
    counter := counter + 1;
  END LOOP;
END $$;
