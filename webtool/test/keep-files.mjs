// Keep files and packs made for the tests, as the module's store and a player's zip tool make them.
import { bc3Layout } from '../js/packs.js';

// A keep file as the module's store writes it, with or without the checksum trailer.
export function keepFile(side, mips, seed = 1, trailer = false) {
  const { total } = bc3Layout(side, side, mips);
  const bytes = new Uint8Array(32 + total + (trailer ? 16 : 0));
  const view = new DataView(bytes.buffer);
  bytes.set([0x53, 0x54, 0x4B, 0x45, 0x45, 0x50, 0x31, 0], 0);
  view.setUint32(8, side, true);
  view.setUint32(12, side, true);
  view.setUint32(16, mips, true);
  view.setUint32(20, 77, true);
  view.setBigUint64(24, BigInt(total), true);
  for (let i = 32; i < 32 + total; ++i) bytes[i] = (i * seed * 131) >> 3;
  if (trailer) {
    let h = 0xCBF29CE484222325n;
    for (let i = 32; i < 32 + total; ++i) h = ((h ^ BigInt(bytes[i])) * 0x100000001B3n) & 0xFFFFFFFFFFFFFFFFn;
    bytes.set([0x53, 0x54, 0x4B, 0x53, 0x55, 0x4D, 0x31, 0], 32 + total);
    view.setBigUint64(32 + total + 8, h, true);
  }
  return bytes;
}
