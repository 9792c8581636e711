'use strict'
// Validates CycloneDX JSON documents against the strict JSON schema of the format version each
// names (its specVersion field), with CycloneDX's own library as tools/cyclonedx-validator fetched it into FOLDER.
// Prints each document's verdict; exits with 1 where one is invalid, 2 on wrong usage, 3 where
// FOLDER lacks the library or what it validates with.
// usage: node tools/cyclonedx/validate.js FOLDER FILE...
const fs = require('fs')
const path = require('path')
const { createRequire } = require('module')

const [folder, ...files] = process.argv.slice(2)
if (!folder || files.length === 0) {
  console.error('usage: node tools/cyclonedx/validate.js FOLDER FILE...')
  process.exit(2)
}
const fromFolder = createRequire(path.join(path.resolve(folder), 'package.json'))

function load (name) {
  try {
    return fromFolder(name)
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error
    console.error(`validate.js: the npm package ${name} is missing from ${folder}:` +
                  ` run tools/cyclonedx-validator ${folder}`)
    process.exit(3)
  }
}

// The library loads its schema packages only when it validates: each is asked for here first.
const { Validation } = load('@cyclonedx/cyclonedx-library')
for (const name of ['ajv', 'ajv-formats', 'ajv-formats-draft2019']) load(name)

async function verdict (file) {
  const text = fs.readFileSync(file, 'utf8')
  const version = JSON.parse(text).specVersion
  let errors
  try {
    errors = await new Validation.JsonStrictValidator(version).validate(text)
  } catch (error) {
    if (!(error instanceof Validation.NotImplementedError)) throw error
    return [`names format version ${JSON.stringify(version)}, which this library has no schema of`]
  }
  return (errors || []).map(e => `${e.instancePath || '/'}: ${e.message}` +
                                 (e.params && Object.keys(e.params).length ? ` ${JSON.stringify(e.params)}` : ''))
}

(async () => {
  let invalid = false
  for (const file of files) {
    const problems = await verdict(file)
    if (problems.length === 0) {
      console.log(`${file}: valid CycloneDX ${JSON.parse(fs.readFileSync(file, 'utf8')).specVersion}`)
    } else {
      invalid = true
      console.log(`${file}: invalid`)
      for (const problem of problems) console.log(`  ${problem}`)
    }
  }
  process.exit(invalid ? 1 : 0)
})().catch(error => {
  console.error(`validate.js: ${error.stack || error}`)
  process.exit(1)
})
