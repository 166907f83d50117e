// Reading the DDS image that the module sends after a target reply: "DDS ", a 124-byte header, a
// DX10 header of 20 bytes, then the top mip level's BC3 blocks. Legacy "DXT5" files (no DX10
// header) are read too, so a dump file saved by the module can also be opened.

export const DXGI_BC3_UNORM = 77;
export const DXGI_BC3_UNORM_SRGB = 78;

const MAGIC = 0x20534444; // "DDS "
const FOURCC_DX10 = 0x30315844;
const FOURCC_DXT5 = 0x35545844;
const DDPF_FOURCC = 0x4;

function fourCcText(v) {
  return String.fromCharCode(v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >>> 24) & 255);
}

// Returns {width, height, mipCount, format, fourCC, dataOffset, data} with `data` the bytes after
// the headers, or throws an Error whose text can be shown to the player.
export function parseDds(input) {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  if (bytes.length < 128) throw new Error(`The render image is too short to be a DDS file (${bytes.length} bytes).`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u32 = (at) => view.getUint32(at, true);
  if (u32(0) !== MAGIC) throw new Error('The render image is not a DDS file (it does not start with "DDS ").');
  if (u32(4) !== 124) throw new Error(`The render image has an unexpected header size (${u32(4)}).`);
  const height = u32(12), width = u32(16);
  const mipCount = Math.max(1, u32(28));
  const pfFlags = u32(80), fourCC = u32(84);
  if (!(pfFlags & DDPF_FOURCC)) throw new Error('The render image is not block-compressed; only BC3 can be shown.');
  let format, dataOffset;
  if (fourCC === FOURCC_DX10) {
    if (bytes.length < 148) throw new Error('The render image is cut short inside its headers.');
    format = u32(128);
    dataOffset = 148;
  } else if (fourCC === FOURCC_DXT5) {
    format = DXGI_BC3_UNORM;
    dataOffset = 128;
  } else {
    throw new Error(`The render image has format "${fourCcText(fourCC)}"; only BC3 can be shown.`);
  }
  if (format !== DXGI_BC3_UNORM && format !== DXGI_BC3_UNORM_SRGB) {
    throw new Error(`The render image has DXGI format ${format}; only BC3 (77 or 78) can be shown.`);
  }
  if (width < 1 || height < 1) throw new Error(`The render image has no pixels (${width} x ${height}).`);
  return { width, height, mipCount, format, fourCC: fourCcText(fourCC), dataOffset, data: bytes.subarray(dataOffset) };
}
