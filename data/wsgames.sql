-- WonderSwan game catalog, built into wsgames.db at build time.
--
-- Hash: the 64-bit lookup key made from a game's footer, stored as a signed
--       integer with the same bit pattern (a developer id of 0x80 or more
--       makes it negative):
--       bits 63-56 developer id, 55-48 minimum system, 47-40 game id,
--       39-32 ROM size code, 31-24 save type, 23-16 flags, 15-0 checksum.
--
-- Only add a row whose footer fields have been read from the game itself.

CREATE TABLE Games (
    GameName TEXT,
    Developer TEXT,
    Hash INTEGER
);
