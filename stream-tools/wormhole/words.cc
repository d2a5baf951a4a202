/*
 * Turns random bytes into the spoken words of a code and takes the numeric part back out of one.
 * The fixed table has one entry for each byte value; WordsFor hands out an entry, and ChooseWords
 * draws a byte for each word, switching between the two words of an entry from one position to the
 * next. nameplateFromCode works on the text before the first hyphen and never consults the table.
 * No state is kept between calls, apart from whatever the caller's random source holds.
 */
#include "stream-tools/wormhole/words.h"

#include <charconv>

#include "base/random.h"

namespace wormhole {
namespace {

// The published PGP word list: for each byte, the two-syllable word and the three-syllable word.
constexpr WordPair kWords[256] = {
    {"aardvark", "adroitness"},   {"absurd", "adviser"},       {"accrue", "aftermath"},
    {"acme", "aggregate"},        {"adrift", "alkali"},        {"adult", "almighty"},
    {"afflict", "amulet"},        {"ahead", "amusement"},      {"aimless", "antenna"},
    {"algol", "applicant"},       {"allow", "apollo"},         {"alone", "armistice"},
    {"ammo", "article"},          {"ancient", "asteroid"},     {"apple", "atlantic"},
    {"artist", "atmosphere"},     {"assume", "autopsy"},       {"athens", "babylon"},
    {"atlas", "backwater"},       {"aztec", "barbecue"},       {"baboon", "belowground"},
    {"backfield", "bifocals"},    {"backward", "bodyguard"},   {"banjo", "bookseller"},
    {"beaming", "borderline"},    {"bedlamp", "bottomless"},   {"beehive", "bradbury"},
    {"beeswax", "bravado"},       {"befriend", "brazilian"},   {"belfast", "breakaway"},
    {"berserk", "burlington"},    {"billiard", "businessman"}, {"bison", "butterfat"},
    {"blackjack", "camelot"},     {"blockade", "candidate"},   {"blowtorch", "cannonball"},
    {"bluebird", "capricorn"},    {"bombast", "caravan"},      {"bookshelf", "caretaker"},
    {"brackish", "celebrate"},    {"breadline", "cellulose"},  {"breakup", "certify"},
    {"brickyard", "chambermaid"}, {"briefcase", "cherokee"},   {"burbank", "chicago"},
    {"button", "clergyman"},      {"buzzard", "coherence"},    {"cement", "combustion"},
    {"chairlift", "commando"},    {"chatter", "company"},      {"checkup", "component"},
    {"chisel", "concurrent"},     {"choking", "confidence"},   {"chopper", "conformist"},
    {"christmas", "congregate"},  {"clamshell", "consensus"},  {"classic", "consulting"},
    {"classroom", "corporate"},   {"cleanup", "corrosion"},    {"clockwork", "councilman"},
    {"cobra", "crossover"},       {"commence", "crucifix"},    {"concert", "cumbersome"},
    {"cowbell", "customer"},      {"crackdown", "dakota"},     {"cranky", "decadence"},
    {"crowfoot", "december"},     {"crucial", "decimal"},      {"crumpled", "designing"},
    {"crusade", "detector"},      {"cubic", "detergent"},      {"dashboard", "determine"},
    {"deadbolt", "dictator"},     {"deckhand", "dinosaur"},    {"dogsled", "direction"},
    {"dragnet", "disable"},       {"drainage", "disbelief"},   {"dreadful", "disruptive"},
    {"drifter", "distortion"},    {"dropper", "document"},     {"drumbeat", "embezzle"},
    {"drunken", "enchanting"},    {"dupont", "enrollment"},    {"dwelling", "enterprise"},
    {"eating", "equation"},       {"edict", "equipment"},      {"egghead", "escapade"},
    {"eightball", "eskimo"},      {"endorse", "everyday"},     {"endow", "examine"},
    {"enlist", "existence"},      {"erase", "exodus"},         {"escape", "fascinate"},
    {"exceed", "filament"},       {"eyeglass", "finicky"},     {"eyetooth", "forever"},
    {"facial", "fortitude"},      {"fallout", "frequency"},    {"flagpole", "gadgetry"},
    {"flatfoot", "galveston"},    {"flytrap", "getaway"},      {"fracture", "glossary"},
    {"framework", "gossamer"},    {"freedom", "graduate"},     {"frighten", "gravity"},
    {"gazelle", "guitarist"},     {"geiger", "hamburger"},     {"glitter", "hamilton"},
    {"glucose", "handiwork"},     {"goggles", "hazardous"},    {"goldfish", "headwaters"},
    {"gremlin", "hemisphere"},    {"guidance", "hesitate"},    {"hamlet", "hideaway"},
    {"highchair", "holiness"},    {"hockey", "hurricane"},     {"indoors", "hydraulic"},
    {"indulge", "impartial"},     {"inverse", "impetus"},      {"involve", "inception"},
    {"island", "indigo"},         {"jawbone", "inertia"},      {"keyboard", "infancy"},
    {"kickoff", "inferno"},       {"kiwi", "informant"},       {"klaxon", "insincere"},
    {"locale", "insurgent"},      {"lockup", "integrate"},     {"merit", "intention"},
    {"minnow", "inventive"},      {"miser", "istanbul"},       {"mohawk", "jamaica"},
    {"mural", "jupiter"},         {"music", "leprosy"},        {"necklace", "letterhead"},
    {"neptune", "liberty"},       {"newborn", "maritime"},     {"nightbird", "matchmaker"},
    {"oakland", "maverick"},      {"obtuse", "medusa"},        {"offload", "megaton"},
    {"optic", "microscope"},      {"orca", "microwave"},       {"payday", "midsummer"},
    {"peachy", "millionaire"},    {"pheasant", "miracle"},     {"physique", "misnomer"},
    {"playhouse", "molasses"},    {"pluto", "molecule"},       {"preclude", "montana"},
    {"prefer", "monument"},       {"preshrunk", "mosquito"},   {"printer", "narrative"},
    {"prowler", "nebula"},        {"pupil", "newsletter"},     {"puppy", "norwegian"},
    {"python", "october"},        {"quadrant", "ohio"},        {"quiver", "onlooker"},
    {"quota", "opulent"},         {"ragtime", "orlando"},      {"ratchet", "outfielder"},
    {"rebirth", "pacific"},       {"reform", "pandemic"},      {"regain", "pandora"},
    {"reindeer", "paperweight"},  {"rematch", "paragon"},      {"repay", "paragraph"},
    {"retouch", "paramount"},     {"revenge", "passenger"},    {"reward", "pedigree"},
    {"rhythm", "pegasus"},        {"ribcage", "penetrate"},    {"ringbolt", "perceptive"},
    {"robust", "performance"},    {"rocker", "pharmacy"},      {"ruffled", "phonetic"},
    {"sailboat", "photograph"},   {"sawdust", "pioneer"},      {"scallion", "pocketful"},
    {"scenic", "politeness"},     {"scorecard", "positive"},   {"scotland", "potato"},
    {"seabird", "processor"},     {"select", "provincial"},    {"sentence", "proximate"},
    {"shadow", "puberty"},        {"shamrock", "publisher"},   {"showgirl", "pyramid"},
    {"skullcap", "quantity"},     {"skydive", "racketeer"},    {"slingshot", "rebellion"},
    {"slowdown", "recipe"},       {"snapline", "recover"},     {"snapshot", "repellent"},
    {"snowcap", "replica"},       {"snowslide", "reproduce"},  {"solo", "resistor"},
    {"southward", "responsive"},  {"soybean", "retraction"},   {"spaniel", "retrieval"},
    {"spearhead", "retrospect"},  {"spellbind", "revenue"},    {"spheroid", "revival"},
    {"spigot", "revolver"},       {"spindle", "sandalwood"},   {"spyglass", "sardonic"},
    {"stagehand", "saturday"},    {"stagnate", "savagery"},    {"stairway", "scavenger"},
    {"standard", "sensation"},    {"stapler", "sociable"},     {"steamship", "souvenir"},
    {"sterling", "specialist"},   {"stockman", "speculate"},   {"stopwatch", "stethoscope"},
    {"stormy", "stupendous"},     {"sugar", "supportive"},     {"surmount", "surrender"},
    {"suspense", "suspicious"},   {"sweatband", "sympathy"},   {"swelter", "tambourine"},
    {"tactics", "telephone"},     {"talon", "therapist"},      {"tapeworm", "tobacco"},
    {"tempest", "tolerance"},     {"tiger", "tomorrow"},       {"tissue", "torpedo"},
    {"tonic", "tradition"},       {"topmost", "travesty"},     {"tracker", "trombonist"},
    {"transit", "truncated"},     {"trauma", "typewriter"},    {"treadmill", "ultimate"},
    {"trojan", "undaunted"},      {"trouble", "underfoot"},    {"tumor", "unicorn"},
    {"tunnel", "unify"},          {"tycoon", "universe"},      {"uncut", "unravel"},
    {"unearth", "upcoming"},      {"unwind", "vacancy"},       {"uproot", "vagabond"},
    {"upset", "vertigo"},         {"upshot", "virginia"},      {"vapor", "visitor"},
    {"village", "vocalist"},      {"virus", "voyager"},        {"vulcan", "warranty"},
    {"waffle", "waterloo"},       {"wallet", "whimsical"},     {"watchword", "wichita"},
    {"wayside", "wilmington"},    {"willow", "wyoming"},       {"woodlark", "yesteryear"},
    {"zulu", "yucatan"},
};

}  // namespace

// A uint8_t cannot exceed 255 and the table has 256 entries, so the index needs no check. The
// reference points into static storage and stays valid for the whole run. Byte 0 gives aardvark
// and adroitness.
const WordPair& WordsFor(uint8_t byte) { return kWords[byte]; }

// One byte is drawn per word and the words are joined by hyphens, with no number in front. Bytes 0
// and 1 give adroitness-absurd: position 0 takes the Odd word of entry 0, position 1 the Even word
// of entry 1. The order of the table is therefore part of the result, and swapping entries would
// change which word a byte stands for.
std::string ChooseWords(int count, base::RandomSource& random) {
  // Zero, negative counts and 1 are raised to 2, so a result has at least two words, drawn from 16
  // random bits. There is no upper limit.
  if (count < 2) count = 2;
  std::string out;
  for (int i = 0; i < count; ++i) {
    uint8_t byte = 0;
    // The byte indexes the table directly: 256 values for 256 entries, so no reduction is needed
    // that would favour some words. If the source fails the process ends, because going on could
    // use the initial 0 and put a predictable word, adroitness or aardvark, into the code.
    if (!random.Fill(base::MutableByteSpan(&byte, 1))) std::abort();
    if (i > 0) out += '-';
    // The first word, and every second after it, comes from the three-syllable list, as the
    // standard clients do, so that a code read aloud has the familiar rhythm.
    out += (i % 2 == 0) ? kWords[byte].Odd : kWords[byte].Even;
  }
  return out;
}

// Returns the digits as they were written, not the parsed number: 007-adroitness-absurd gives 007.
// Only the part before the first hyphen is examined, so 4 alone and 4- are accepted too, and
// whether the words are real is not checked here.
base::Result<std::string> nameplateFromCode(std::string_view code) {
  // Without a hyphen find returns npos and substr takes the whole text. An empty code, or one that
  // starts with a hyphen, leaves this view empty.
  std::string_view first = code.substr(0, code.find('-'));
  // The value itself is not used further; parsing into 64 bits serves to bound it, so
  // 9223372036854775807 passes and 9223372036854775808 is refused as out of range.
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  // The empty test comes before front(), which is undefined on an empty view. from_chars stops at
  // the first character that is no digit and still reports success, so 12ab is caught by comparing
  // the end pointer, which stands at the a. Leading spaces are not skipped by from_chars, so they
  // fail as well.
  if (first.empty() || ec != std::errc() || end != first.data() + first.size() ||
      first.front() == '-' || first.front() == '+') {
    return std::unexpected(ErrNonNumericNameplate);
  }
  // The copy is needed since first merely points into the caller's buffer, which may be gone
  // before the result is.
  return std::string(first);
}

}  // namespace wormhole
