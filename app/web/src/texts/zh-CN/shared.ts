// Terms that several screens use.
export default {
  question: "题目",
  questionType: "题型",
  difficulty: "难度",
  knowledgePoint: "知识点",
  tag: "标签",
  subject: "学科",
  chapter: "章节",
  answer: "答案",
  analysis: "解析",
  import: "导入",
};
