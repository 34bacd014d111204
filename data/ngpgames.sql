-- Neo Geo Pocket game catalog, built into ngpgames.db at build time.
--
-- Hash: the 64-bit lookup key made from a game's header, stored as a signed
--       integer with the same bit pattern:
--       bits 63-32 start-up address, 31-16 game id, 15-8 version,
--       7-0 compatible system.
-- CartSize: the cartridge size in megabits (131072 bytes), or NULL.
--
-- Only add a row whose header fields have been read from the game itself.

CREATE TABLE Games (
    GameName TEXT,
    Hash INTEGER,
    CartSize INTEGER
);
