// Reads a JSON array of question sources on standard input and prints, for
// each, what the interface's record parser makes of it: id, kind, choice
// arity, the answers (correct choice letters, judgement, blanks) of the
// question and of each of its problems, and the media names. Node strips
// the parser's types itself, so the very module the screens use is run.
import { parseQuestion } from "../src/screens/question/record.ts";

const answers = (q) => ({
  letters: q.choices.flatMap((c, i) => (c.correct ? [String.fromCharCode(65 + (i % 26))] : [])),
  judge: q.judge,
  blanks: q.blanks,
});

let input = "";
for await (const chunk of process.stdin) input += chunk;
const out = JSON.parse(input).map((raw) => {
  const r = parseQuestion(raw);
  return {
    id: r.id,
    kind: r.kind,
    arity: r.choiceArity,
    answers: answers(r),
    problems: r.problems.map(answers),
    media: r.media,
  };
});
process.stdout.write(JSON.stringify(out));
