// Builds src/cmudict/cmudict.bin.gz, the pronouncing dictionary embedded in the program, from the
// CMU Pronouncing Dictionary as published in the npm package cmu-pronouncing-dictionary.
//
//   npm ci && npm run generate          (writes the blob and its .sha256 beside it)
//   npm run generate -- --check         (fails when the committed blob differs from a fresh build)
//
// Output, before gzip: "DCMUD1\n"; the phone count and the phone names (1-byte lengths); the
// word count (4 bytes little-endian); then per word in ascending byte order: its length and
// bytes, its pronunciation count, and per pronunciation a phone count and phone indices.
import {createHash} from 'node:crypto'
import {readFileSync, writeFileSync} from 'node:fs'
import {dirname, join} from 'node:path'
import {fileURLToPath} from 'node:url'
import {gzipSync} from 'node:zlib'
import {dictionary} from 'cmu-pronouncing-dictionary'

const here = dirname(fileURLToPath(import.meta.url))
const outPath = join(here, '..', '..', 'src', 'cmudict', 'cmudict.bin.gz')

// Each of the 15 vowels in its three stress forms and the 24 consonants, in byte order.
const vowels = ['AA', 'AE', 'AH', 'AO', 'AW', 'AY', 'EH', 'ER', 'EY', 'IH', 'IY', 'OW', 'OY', 'UH', 'UW']
const consonants = ['B', 'CH', 'D', 'DH', 'F', 'G', 'HH', 'JH', 'K', 'L', 'M', 'N', 'NG', 'P', 'R', 'S', 'SH', 'T', 'TH', 'V', 'W', 'Y', 'Z', 'ZH']
const phones = [...vowels.flatMap((v) => [v + '0', v + '1', v + '2']), ...consonants].sort(byteCompare)
const phoneIndex = new Map(phones.map((p, i) => [p, i]))

const maxWordBytes = 28
const maxPronunciations = 4
const maxPhones = 28

function byteCompare(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'))
}

function fail(message) {
  console.error('cmudict-gen: ' + message)
  process.exit(1)
}

// Gather the numbered variants "word(2)", "word(3)" under their word, the unnumbered one first.
const words = new Map()
for (const [key, value] of Object.entries(dictionary)) {
  const m = /^(.+?)(?:\((\d+)\))?$/.exec(key)
  if (!m) fail(`unreadable key ${JSON.stringify(key)}`)
  const word = m[1].toLowerCase()
  const number = m[2] === undefined ? 1 : Number(m[2])
  // Upstream marks a few entries with a trailing comment ("# place, irish").
  const text = value.replace(/#.*$/, '').trim()
  const list = text.split(/\s+/)
  const ids = list.map((p) => {
    if (!phoneIndex.has(p)) fail(`unknown phone ${JSON.stringify(p)} in ${key}`)
    return phoneIndex.get(p)
  })
  if (!words.has(word)) words.set(word, [])
  words.get(word).push({number, ids})
}

const sorted = [...words.keys()].sort(byteCompare)
const chunks = []
const header = [Buffer.from('DCMUD1\n', 'latin1'), Buffer.from([phones.length])]
for (const p of phones) header.push(Buffer.from([p.length]), Buffer.from(p, 'latin1'))
const count = Buffer.alloc(4)
count.writeUInt32LE(sorted.length)
header.push(count)
chunks.push(...header)

let previous = null
for (const word of sorted) {
  const bytes = Buffer.from(word, 'utf8')
  if (!/^[a-z'.-]+$/.test(word)) fail(`word outside [a-z'.-]: ${JSON.stringify(word)}`)
  if (bytes.length > maxWordBytes) fail(`word longer than ${maxWordBytes} bytes: ${word}`)
  if (previous !== null && Buffer.compare(previous, bytes) >= 0) fail(`words out of order at ${word}`)
  previous = bytes
  const variants = words.get(word).sort((a, b) => a.number - b.number)
  for (let i = 1; i < variants.length; i++) {
    if (variants[i].number === variants[i - 1].number) fail(`variant ${variants[i].number} of ${word} twice`)
  }
  if (variants.length > maxPronunciations) fail(`more than ${maxPronunciations} pronunciations: ${word}`)
  chunks.push(Buffer.from([bytes.length]), bytes, Buffer.from([variants.length]))
  for (const v of variants) {
    if (v.ids.length < 1 || v.ids.length > maxPhones) fail(`pronunciation of ${word} has ${v.ids.length} phones`)
    chunks.push(Buffer.from([v.ids.length]), Buffer.from(v.ids))
  }
}

const raw = Buffer.concat(chunks)
const gz = gzipSync(raw, {level: 9})
const sum = createHash('sha256').update(gz).digest('hex')

if (process.argv.includes('--check')) {
  const committed = readFileSync(outPath)
  if (Buffer.compare(committed, gz) !== 0) fail(`${outPath} differs from a fresh build`)
  console.log(`cmudict-gen: ${outPath} is up to date (${sum})`)
} else {
  writeFileSync(outPath, gz)
  writeFileSync(outPath + '.sha256', `${sum}  cmudict.bin.gz\n`)
  console.log(`cmudict-gen: ${sorted.length} words, ${raw.length} bytes, ${gz.length} bytes gzipped, sha256 ${sum}`)
}
